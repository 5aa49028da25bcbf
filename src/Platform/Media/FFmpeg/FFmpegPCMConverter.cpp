#include "Platform/Media/FFmpeg/FFmpegEngines.h"
#include "Platform/Media/PCMConverterError.h"

#include "Platform/Media/FFmpeg/FFmpegSupport.h"

#include <algorithm>
#include <cmath>
#include <vector>

extern "C" {
#include <libswresample/swresample.h>
}

namespace {

struct ResamplerDeleter
{
    void operator()(SwrContext *context) const { swr_free(&context); }
};

std::vector<std::uint8_t *> planes(PCMBuffer &buffer, std::uint32_t offset)
{
    std::vector<std::uint8_t *> result(std::size_t(buffer.format().channelCount));
    for (int c = 0; c < buffer.format().channelCount; ++c)
        result[c] = reinterpret_cast<std::uint8_t *>(buffer.channelData(c) + offset);
    return result;
}

constexpr std::uint32_t sliceFrames = 16384;

bool isWholeRate(double rate)
{
    return rate >= 1 && rate <= 1e7 && std::floor(rate) == rate;
}

} // namespace

// Converts for PCMConverter with FFmpeg's resampling library.
class FFmpegPCMConverter final : public PCMConverterEngine
{
public:
    using Resampler = std::unique_ptr<SwrContext, ResamplerDeleter>;
    FFmpegPCMConverter(Resampler resampler, const PCMFormat &input, const PCMFormat &output)
        : m_resampler(std::move(resampler)), m_input(input), m_output(output)
    {
    }

    void convert(const PCMBuffer &input, PCMBuffer &output) override;

private:
    Resampler m_resampler;
    PCMFormat m_input;
    PCMFormat m_output;
};

std::unique_ptr<PCMConverterEngine> makeFFmpegPCMConverter(const PCMFormat &input, const PCMFormat &output)
{
    if (!input.isValid() || !output.isValid() || !isWholeRate(input.sampleRate) || !isWholeRate(output.sampleRate))
        return nullptr;
    AVChannelLayout inputLayout{};
    AVChannelLayout outputLayout{};
    av_channel_layout_default(&inputLayout, input.channelCount);
    av_channel_layout_default(&outputLayout, output.channelCount);
    SwrContext *raw = nullptr;
    int status = swr_alloc_set_opts2(&raw, &outputLayout, AV_SAMPLE_FMT_FLTP, int(output.sampleRate), &inputLayout,
                                     AV_SAMPLE_FMT_FLTP, int(input.sampleRate), 0, nullptr);
    av_channel_layout_uninit(&inputLayout);
    av_channel_layout_uninit(&outputLayout);
    FFmpegPCMConverter::Resampler resampler(raw);
    if (status >= 0)
        status = swr_init(raw);
    // Formats the library refuses have no converter; a failure that may pass
    // (memory, mostly) is said with its cause.
    if (status < 0 && FFmpeg::causeOfResult(status) == FailureCause::content)
        return nullptr;
    if (status < 0)
        throw PCMConverterError("cannot make the converter: " + FFmpeg::describe(status), FFmpeg::causeOfResult(status));
    return std::make_unique<FFmpegPCMConverter>(std::move(resampler), input, output);
}

void FFmpegPCMConverter::convert(const PCMBuffer &input, PCMBuffer &output)
{
    if (input.format() != m_input || output.format() != m_output)
        throw PCMConverterError("the buffers are not in the converter's formats");
    SwrContext *resampler = m_resampler.get();
    // A clean start: nothing of an earlier conversion carries over.
    int status = swr_init(resampler);
    if (status < 0)
        throw PCMConverterError("cannot reset the converter: " + FFmpeg::describe(status), FFmpeg::causeOfResult(status));

    const std::uint32_t capacity = output.frameCapacity();
    std::uint32_t produced = 0;
    std::vector<const std::uint8_t *> in(std::size_t(m_input.channelCount));
    for (int c = 0; c < m_input.channelCount; ++c)
        in[c] = reinterpret_cast<const std::uint8_t *>(input.channelData(c));

    // The input in slices, so the library's work buffers stay small and are
    // reused (one call with a long input would allocate and clear buffers of
    // the input's size), then the resampler's delay flushed, while room is left.
    const std::uint32_t length = input.frameLength();
    std::vector<const std::uint8_t *> slice(in.size());
    for (std::uint32_t offset = 0; offset < length && produced < capacity;) {
        const std::uint32_t count = std::min(sliceFrames, length - offset);
        for (std::size_t c = 0; c < in.size(); ++c)
            slice[c] = in[c] + std::size_t(offset) * sizeof(float);
        auto out = planes(output, produced);
        status = swr_convert(resampler, out.data(), int(capacity - produced), slice.data(), int(count));
        if (status < 0)
            throw PCMConverterError("conversion failed: " + FFmpeg::describe(status), FFmpeg::causeOfResult(status));
        produced += std::uint32_t(status);
        offset += count;
    }
    while (length > 0 && produced < capacity) {
        auto out = planes(output, produced);
        status = swr_convert(resampler, out.data(), int(capacity - produced), nullptr, 0);
        if (status < 0)
            throw PCMConverterError("conversion failed: " + FFmpeg::describe(status), FFmpeg::causeOfResult(status));
        if (status == 0)
            break;
        produced += std::uint32_t(status);
    }
    // An empty input is the end of the stream at once: nothing comes out.
    if (input.frameLength() == 0) {
        output.setFrameLength(0);
        return;
    }
    for (int c = 0; c < m_output.channelCount; ++c)
        std::fill(output.channelData(c) + produced, output.channelData(c) + capacity, 0.0f);
    output.setFrameLength(capacity);
}
