#pragma once

#include "Platform/Core/Bytes.h"
#include "Platform/Media/Image.h"

#include <cstdint>
#include <memory>
#include <string>

// Writes an MPEG-4 file with a single H.264 (High profile) video track into
// memory, so that the caller can seal it before anything reaches the disk.
// Frame n is shown at second n. Every operation throws VideoError.
class VideoEncoderEngine;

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
        // x264's speed preset (how much CPU the encoder spends per frame to make
        // the file smaller) and how far, in pixels, the motion search looks for a
        // block's content in the frame before, with x264's uneven multi-hexagon
        // search (0 keeps the preset's own search). Scrolled text moves by many
        // lines between two frames, farther than the presets' 16 pixels; found
        // again, a scrolled line costs a motion vector instead of being coded
        // anew. On 120 real scrolling terminal screens, "superfast" with a range
        // of 128 makes chunks 0.57 times the JPEGs, for 2.8 s of CPU, against
        // 0.74 and 4.0 s for "veryfast" with its own search, with the same word
        // agreement (0.954 against 0.957 on 12 sampled frames, 0.953 against
        // 0.951 on 20). "veryfast" with the range makes 0.53 times (0.961 and
        // 0.952) but costs 1.2 to 2 times the CPU of packing; a higher rate factor
        // (22) or a weaker deblocking filter shrinks them further but loses
        // agreement (0.950), and so does turning the adaptive quantisation off at
        // any rate factor that saves bytes.
        // Key frames only every 30 frames (no scene cuts, see the encoder) bring
        // it to 0.538 for the same CPU and agreement. Measured on another capture
        // of the same screens, at rate factor 20, each change on top of these
        // settings; agreement on 40 sampled frames, where these settings agree at
        // 0.950; encode CPU relative to these settings (paired runs where marked
        // p, else single runs on a loaded machine, noisy to 20 %):
        //   change                                      x JPEG  CPU      agreement
        //   none (scene cuts kept, before)              0.575   1        0.950
        //   no scene cuts (taken)                       0.538   0.98 p   0.951
        //   no scene cuts, 2 reference frames           0.496   1.2 p    0.951
        //   no scene cuts, 3 reference frames           0.477   1.5      0.948
        //   2 reference frames                          0.539   1.1      0.951
        //   2 references, aq-strength 1.2               0.514   1.1      0.946
        //   lookahead 10 + macroblock tree, 2 refs      0.467   1.1      0.944
        //     the same, aq-strength 1.4                 0.409   1.1      0.942
        //     the same at rate factor 19                0.437   1.0      0.941
        //     the same without scene cuts               0.368   1.0      0.937
        //     aq-strength 1.2, without scene cuts       0.395   1.3      0.944
        //   trellis 1 or 2                              0.584   1.25     -
        //   3 B-frames                                  0.571   1.1      -
        //   subme 2 / 4                                 0.565 / 0.561    -
        //   partitions all                              0.528   1.8      -
        //   aq-mode 2 / 3                               0.615 / 0.588    -
        //   chroma QP offset 6                          0.575   1        -
        //   rate factor 18 with deblocking -1 or -2     0.639   1        -
        // The macroblock tree and a stronger adaptive quantisation shrink chunks
        // further but lose legibility, and so does a finer sub-pixel search
        // (subme 2 or more), to which x264's rate factor answers with coarser
        // quantisers (luma PSNR 48.9 against 50.9 dB at rate factor 20).
        std::string preset = "superfast";
        int motionSearchRange = 128;
        // How many earlier frames a frame may take blocks from (0 keeps the
        // preset's one). Decoders of any chunk, older ones with one reference
        // included, read them the same way. On three captures of a scrolling
        // terminal (about 14, 7 and 3 lines a frame), a second reference makes
        // chunks 0.91, 0.87 and 0.81 times the size of those with one, at the
        // same fidelity (word agreement 0.951 against 0.952 on all 120 frames of
        // the first, 0.955 against 0.956 on 40 of them; luma PSNR 51.0 against
        // 50.9 dB), for 1.15, 1.06 and 1.07 times the CPU of packing (1.26 on
        // synthetic screens); a third makes them 0.89, 0.81 and 0.77 times, for
        // more CPU still and agreement 0.953.
        int referenceFrames = 2;
        // More of x264's own options ("aq-mode=2:psy=0"), after the fixed ones.
        std::string encoderOptions;
    };

    // Prepares the container and the encoder.
    explicit VideoEncoder(const Settings &settings);

    // Loads the codec libraries now, on the calling thread, rather than with
    // the first encoder: background work that lowers its priority loads them
    // first, so that a busy machine does not stretch the loading, which
    // cannot be cut short, over seconds. Whether they could be loaded.
    static bool loadCodecs();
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
    std::unique_ptr<VideoEncoderEngine> d;
};
