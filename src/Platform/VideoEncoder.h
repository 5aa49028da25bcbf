#pragma once

#include "Platform/Bytes.h"
#include "Platform/Image.h"

#include <cstdint>
#include <memory>
#include <string>

// Writes an MPEG-4 file with a single H.264 (High profile) video track into
// memory, so that the caller can seal it before anything reaches the disk.
// Frame n is shown at second n. Every operation throws VideoError.
class VideoEncoder
{
public:
    struct Settings
    {
        int width = 0;   // even
        int height = 0;  // even
        // Constant quality (x264's rate factor: lower is better) under a rate
        // ceiling: a still screen costs little, a busy one never more than the
        // ceiling, with a buffer of one second at that rate. `average` spends the
        // rate as an average target whatever the content (kept for comparison).
        // Rate factor 20 is the highest whose frames, read back, are recognised as
        // well as frames of the former average-rate chunks on real terminal screens
        // (word agreement with the JPEGs 0.955 against 0.956; 24 gave 0.944, 30
        // gave 0.921): text legibility, not size, sets it.
        enum class RateControl { cappedQuality, average };
        RateControl rateControl = RateControl::cappedQuality;
        int constantRateFactor = 20;
        std::int64_t bitRate = 2'000'000;
        int maxKeyFrameInterval = 30;
        // x264's speed preset: how much CPU the encoder spends per frame to make
        // the file smaller. "veryfast" adds a lookahead that carries the quality
        // of unchanged areas from frame to frame and a finer motion search: on
        // scrolling terminal screens its chunks are 0.70 times the JPEGs against
        // 0.82 for "superfast", with the same word agreement (0.952 against
        // 0.951) for about 3 % more encoding CPU. A higher rate factor on top
        // (21 or 22) shrinks them further but loses agreement (0.945).
        std::string preset = "veryfast";
        // More of x264's own options ("aq-mode=2:psy=0"), after the fixed ones.
        std::string encoderOptions;
    };

    // Prepares the container and the encoder.
    explicit VideoEncoder(const Settings &settings);
    ~VideoEncoder();
    VideoEncoder(const VideoEncoder &) = delete;
    VideoEncoder &operator=(const VideoEncoder &) = delete;

    // Writes the file header; must come before the first append().
    void start();

    // Encodes one BGRA image of exactly the video size, shown at `seconds`.
    void append(const Image &image, std::int64_t seconds);

    // Drains the encoder, completes the file and hands over its bytes.
    Bytes finish();

    int width() const;
    int height() const;

private:
    struct State;
    std::unique_ptr<State> d;
};
