#include "Platform/Media/FFmpeg/AudioResampler.h"

#include "Platform/Media/AudioDecodeError.h"
#include "Platform/Media/FFmpeg/FFmpegSupport.h"

extern "C" {
#include <libswresample/swresample.h>
}

namespace {

void check(int result, const char *what)
{
    if (result < 0)
        FFmpeg::fail<AudioDecodeError>(nullptr, result, std::string(what) + ": ");
}

// A stream that does not say where its channels go, or names them one by one,
// counts as the usual layout of its channel count (mono, stereo, ...). The copy
// then owns nothing, so it may outlive the frame it came from.
AVChannelLayout normalized(const AVChannelLayout &layout)
{
    if (layout.order == AV_CHANNEL_ORDER_NATIVE)
        return layout;
    AVChannelLayout usual{};
    av_channel_layout_default(&usual, layout.nb_channels);
    return usual;
}

} // namespace

void AudioResampler::SwrDeleter::operator()(SwrContext *context) const
{
    swr_free(&context);
}

AudioResampler::AudioResampler(const Source &source, AudioFormat output) : m_source(source), m_output(output)
{
    m_source.layout = normalized(source.layout);
    AVChannelLayout outputLayout{};
    av_channel_layout_default(&outputLayout, output.channels);

    SwrContext *context = nullptr;
    check(swr_alloc_set_opts2(&context, &outputLayout, AV_SAMPLE_FMT_FLT, output.sampleRate, &m_source.layout,
                              m_source.sampleFormat, m_source.sampleRate, 0, nullptr),
          "Cannot convert the audio");
    m_context.reset(context);
    check(swr_init(m_context.get()), "Cannot convert the audio");
}

AudioResampler::~AudioResampler() = default;

bool AudioResampler::accepts(const Source &source) const
{
    const AVChannelLayout layout = normalized(source.layout);
    return source.sampleFormat == m_source.sampleFormat && source.sampleRate == m_source.sampleRate &&
           av_channel_layout_compare(&layout, &m_source.layout) == 0;
}

void AudioResampler::convert(const std::uint8_t *const *planes, int count, std::vector<float> &target)
{
    const int room = swr_get_out_samples(m_context.get(), count);
    check(room, "Cannot convert the audio");
    const std::size_t start = target.size();
    target.resize(start + std::size_t(room) * std::size_t(m_output.channels));
    auto *out = reinterpret_cast<std::uint8_t *>(target.data() + start);
    const int produced = swr_convert(m_context.get(), &out, room, const_cast<const std::uint8_t **>(planes), count);
    if (produced < 0) {
        target.resize(start);
        check(produced, "Cannot convert the audio");
    }
    target.resize(start + std::size_t(produced) * std::size_t(m_output.channels));
}

void AudioResampler::drain(std::vector<float> &target)
{
    convert(nullptr, 0, target);
}

void AudioResampler::reset()
{
    swr_close(m_context.get());
    check(swr_init(m_context.get()), "Cannot convert the audio");
}
