#include "Platform/Media/FFmpeg/FFmpegEngines.h"

#include "Platform/Core/WorkStopped.h"
#include "Platform/Media/AudioDecodeError.h"
#include "Platform/Media/FFmpeg/FFmpegSupport.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

namespace {

void check(int result)
{
    if (result < 0)
        FFmpeg::fail<AudioDecodeError>(nullptr, result);
}

template<typename Sample>
void copyFirst(const std::uint8_t *data, std::size_t stride, float *out, std::size_t count, float scale, float offset)
{
    const auto *samples = reinterpret_cast<const Sample *>(data);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = (float(samples[i * stride]) - offset) * scale;
}

// Writes `count` first-channel samples of `frame`, from frame `from` on, as float.
void firstChannel(const AVFrame &frame, std::size_t from, std::size_t count, float *out)
{
    const auto format = AVSampleFormat(frame.format);
    const bool planar = av_sample_fmt_is_planar(format);
    const std::size_t stride = planar ? 1 : std::size_t(frame.ch_layout.nb_channels);
    const std::size_t bytes = std::size_t(av_get_bytes_per_sample(format));
    const std::uint8_t *data = frame.extended_data[0] + from * stride * bytes;
    switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_FLT:
        if (stride == 1)
            std::memcpy(out, data, count * sizeof(float));
        else
            copyFirst<float>(data, stride, out, count, 1.0f, 0.0f);
        return;
    case AV_SAMPLE_FMT_DBL:
        copyFirst<double>(data, stride, out, count, 1.0f, 0.0f);
        return;
    case AV_SAMPLE_FMT_S16:
        copyFirst<std::int16_t>(data, stride, out, count, 1.0f / 32768.0f, 0.0f);
        return;
    case AV_SAMPLE_FMT_S32:
        copyFirst<std::int32_t>(data, stride, out, count, 1.0f / 2147483648.0f, 0.0f);
        return;
    case AV_SAMPLE_FMT_S64:
        copyFirst<std::int64_t>(data, stride, out, count, 1.0f / 9223372036854775808.0f, 0.0f);
        return;
    case AV_SAMPLE_FMT_U8:
        copyFirst<std::uint8_t>(data, stride, out, count, 1.0f / 128.0f, 128.0f);
        return;
    default:
        throw AudioDecodeError("Unsupported sample format");
    }
}

} // namespace

// Decodes the first channel for FirstChannelDecoder with FFmpeg.
class FFmpegFirstChannelDecoder final : public FirstChannelDecoderEngine
{
public:
    explicit FFmpegFirstChannelDecoder(const std::filesystem::path &file);

    double sampleRate() const override;
    int channelCount() const override;
    void decode(const std::function<void(std::span<const float>)> &take, std::stop_token stop) override;

private:
    struct State;
    std::unique_ptr<State> d;
};

struct FFmpegFirstChannelDecoder::State
{
    FFmpeg::InputFile input;
    AVFormatContext *format = nullptr; // the input's
    std::unique_ptr<AVCodecContext, FFmpeg::CodecDeleter> codec;
    std::unique_ptr<AVFrame, FFmpeg::FrameDeleter> frame;
    std::unique_ptr<AVPacket, FFmpeg::PacketDeleter> packet;
    int stream = -1;
    double rate = 0;
    int channels = 0;

    std::vector<float> piece; // one frame's first channel, handed on

    // A read of the file's that failed says its own cause, not FFmpeg's words for it.
    void checkRead(int result)
    {
        if (result < 0)
            FFmpeg::fail<AudioDecodeError>(&input.file, result);
    }

    void keep(const std::function<void(std::span<const float>)> &take)
    {
        const auto frames = std::size_t(std::max(frame->nb_samples, 0));
        if (frames == 0)
            return;
        piece.resize(frames);
        firstChannel(*frame, 0, frames, piece.data());
        take(piece);
    }

    // Takes every frame the decoder has ready; false once it has ended.
    bool receive(const std::function<void(std::span<const float>)> &take)
    {
        while (true) {
            const int received = avcodec_receive_frame(codec.get(), frame.get());
            if (received == AVERROR(EAGAIN))
                return true;
            if (received == AVERROR_EOF)
                return false;
            check(received);
            keep(take);
            av_frame_unref(frame.get());
        }
    }
};

FFmpegFirstChannelDecoder::FFmpegFirstChannelDecoder(const std::filesystem::path &file) : d(std::make_unique<State>())
{
    d->checkRead(FFmpeg::openInputFile(d->input, file));
    AVFormatContext *context = d->format = d->input.format.get();
    const AVCodec *decoder = nullptr;
    d->stream = av_find_best_stream(context, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    check(d->stream);
    for (unsigned i = 0; i < context->nb_streams; ++i)
        context->streams[i]->discard = int(i) == d->stream ? AVDISCARD_DEFAULT : AVDISCARD_ALL;

    d->codec.reset(avcodec_alloc_context3(decoder));
    d->frame.reset(av_frame_alloc());
    d->packet.reset(av_packet_alloc());
    if (!d->codec || !d->frame || !d->packet)
        throw AudioDecodeError("Out of memory", FailureCause::memory);
    const AVStream *stream = context->streams[d->stream];
    check(avcodec_parameters_to_context(d->codec.get(), stream->codecpar));
    d->codec->pkt_timebase = stream->time_base;
    check(avcodec_open2(d->codec.get(), decoder, nullptr));
    d->rate = double(stream->codecpar->sample_rate);
    d->channels = stream->codecpar->ch_layout.nb_channels;
    if (d->rate <= 0 || d->channels <= 0)
        throw AudioDecodeError("No audio format");
}

double FFmpegFirstChannelDecoder::sampleRate() const
{
    return d->rate;
}

int FFmpegFirstChannelDecoder::channelCount() const
{
    return d->channels;
}

void FFmpegFirstChannelDecoder::decode(const std::function<void(std::span<const float>)> &take, std::stop_token stop)
{
    bool demuxerEnded = false;
    while (d->receive(take)) {
        if (stop.stop_requested())
            throw WorkStopped("The decoding was stopped");
        if (demuxerEnded)
            throw AudioDecodeError("The decoder did not finish");
        const int result = av_read_frame(d->format, d->packet.get());
        // A read that failed may look like the end of the file to the demuxer.
        if (result == AVERROR_EOF && !d->input.file.failure) {
            demuxerEnded = true;
            check(avcodec_send_packet(d->codec.get(), nullptr));
            continue;
        }
        d->checkRead(result);
        int sent = 0;
        if (d->packet->stream_index == d->stream)
            sent = avcodec_send_packet(d->codec.get(), d->packet.get());
        av_packet_unref(d->packet.get());
        // A damaged packet is skipped, as players do; the rest of the track still decodes.
        if (sent < 0 && sent != AVERROR_INVALIDDATA)
            check(sent);
    }
}

std::unique_ptr<FirstChannelDecoderEngine> makeFFmpegFirstChannelDecoder(const std::filesystem::path &file)
{
    return std::make_unique<FFmpegFirstChannelDecoder>(file);
}
