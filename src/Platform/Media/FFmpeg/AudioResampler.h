#pragma once

#include "Platform/Media/AudioOutput.h"

#include <cstdint>
#include <memory>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

struct SwrContext;

// Converts decoded audio of one source format (any sample format, rate and channel
// layout FFmpeg decodes) into interleaved float samples of an output format.
class AudioResampler
{
public:
    struct Source
    {
        AVChannelLayout layout{};
        AVSampleFormat sampleFormat = AV_SAMPLE_FMT_NONE;
        int sampleRate = 0;
    };

    // Throws AudioDecodeError.
    AudioResampler(const Source &source, AudioFormat output);
    ~AudioResampler();
    AudioResampler(const AudioResampler &) = delete;
    AudioResampler &operator=(const AudioResampler &) = delete;

    // Whether frames of `source` can go through this resampler.
    bool accepts(const Source &source) const;

    // Converts `count` source frames whose planes (one per channel for planar
    // formats, else one) start at `planes`, and appends the result to `target`.
    void convert(const std::uint8_t *const *planes, int count, std::vector<float> &target);
    // Appends what the filter still holds back, at the end of the input.
    void drain(std::vector<float> &target);
    // Forgets all input, as after a jump in the source.
    void reset();

private:
    struct SwrDeleter
    {
        void operator()(SwrContext *context) const;
    };

    Source m_source;
    AudioFormat m_output;
    std::unique_ptr<SwrContext, SwrDeleter> m_context;
};
