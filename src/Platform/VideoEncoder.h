#pragma once

#include "Platform/Bytes.h"
#include "Platform/Image.h"

#include <cstdint>
#include <memory>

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
        std::int64_t averageBitRate = 2'000'000;
        int maxKeyFrameInterval = 30;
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
