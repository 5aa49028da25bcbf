#include "Platform/Media/FFmpeg/FFmpegEngines.h"

#include "Platform/Media/AudioDecodeError.h"
#include "Platform/Media/FFmpeg/AudioResampler.h"
#include "Platform/Media/FFmpeg/FFmpegSupport.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

namespace {

void check(int result, const char *what = nullptr)
{
    if (result < 0)
        FFmpeg::fail<AudioDecodeError>(nullptr, result, what ? std::string(what) + ": " : std::string());
}

// Decoders of AAC and MP3 need the frame before a jump to rebuild the first one
// after it, so a seek starts this much earlier and drops what lies before the target.
constexpr double seekPreroll = 0.1;

} // namespace

// Streams decoded audio for AudioDecoder with FFmpeg.
class FFmpegAudioDecoder final : public AudioDecoderEngine
{
public:
    FFmpegAudioDecoder(const std::filesystem::path &file, AudioFormat output);
    FFmpegAudioDecoder(Bytes fileBytes, AudioFormat output);
    FFmpegAudioDecoder(std::shared_ptr<RandomAccessSource> source, AudioFormat output);

    double duration() const override;
    AudioFormat outputFormat() const override;
    void seek(double seconds) override;
    std::size_t read(std::span<float> samples) override;

private:
    struct State;
    std::unique_ptr<State> d;
};

struct FFmpegAudioDecoder::State
{
    AudioFormat output;
    FFmpeg::MemoryFile file;
    // A file opened by its path, or a source of the program's, read through `io`.
    FFmpeg::SourceFile ownSource;
    FFmpeg::SourceFile *source = &ownSource;
    FFmpeg::InputFile input;
    FFmpeg::IOContext io; // outlives the demuxer that reads through it
    std::unique_ptr<AVFormatContext, FFmpeg::InputDeleter> format;
    std::unique_ptr<AVCodecContext, FFmpeg::CodecDeleter> codec;
    std::unique_ptr<AVFrame, FFmpeg::FrameDeleter> frame;
    std::unique_ptr<AVPacket, FFmpeg::PacketDeleter> packet;
    std::optional<AudioResampler> resampler;
    AVStream *stream = nullptr;
    double duration = 0;

    // Converted samples not yet read, from `pendingStart` on.
    std::vector<float> pending;
    std::size_t pendingStart = 0;
    bool demuxerEnded = false;
    bool drainSent = false;
    bool decoderEnded = false;
    // After a seek: source time before which decoded samples are dropped.
    double dropBefore = -std::numeric_limits<double>::infinity();

    void open(AVFormatContext *context);
    void open(const std::filesystem::path &path);
    // Opens the audio track of the demuxer `context` (freed by the track).
    void openTrack(AVFormatContext *context);
    // FFmpeg's description of `result`, or what the source threw when it made the read fail.
    [[noreturn]] void fail(int result, const char *what = nullptr);
    void checkRead(int result, const char *what = nullptr)
    {
        if (result < 0)
            fail(result, what);
    }
    double lengthOf() const;
    double secondsOf(const AVFrame &decoded) const;
    // Decodes and converts at least one more frame into `pending`; false at the end.
    bool decodeMore();
    void convert(AVFrame &decoded);

    std::size_t pendingFrames() const
    {
        return (pending.size() - pendingStart) / std::size_t(output.channels);
    }
};

void FFmpegAudioDecoder::State::open(AVFormatContext *context)
{
    // On failure avformat_open_input frees the context itself.
    check(avformat_open_input(&context, nullptr, nullptr, nullptr));
    format.reset(context);
    check(avformat_find_stream_info(context, nullptr));
    openTrack(context);
}

void FFmpegAudioDecoder::State::open(const std::filesystem::path &path)
{
    source = &input.file;
    checkRead(FFmpeg::openInputFile(input, path));
    // The decoder reads through the file's demuxer; the file keeps its I/O.
    format = std::move(input.format);
    openTrack(format.get());
}

void FFmpegAudioDecoder::State::fail(int result, const char *what)
{
    FFmpeg::fail<AudioDecodeError>(source, result, source->failure || !what ? std::string() : std::string(what) + ": ");
}

void FFmpegAudioDecoder::State::openTrack(AVFormatContext *context)
{
    const AVCodec *decoder = nullptr;
    const int index = av_find_best_stream(context, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    check(index);
    stream = context->streams[index];
    // Only the audio track is demuxed further.
    for (unsigned i = 0; i < context->nb_streams; ++i)
        context->streams[i]->discard = int(i) == index ? AVDISCARD_DEFAULT : AVDISCARD_ALL;

    codec.reset(avcodec_alloc_context3(decoder));
    frame.reset(av_frame_alloc());
    packet.reset(av_packet_alloc());
    if (!codec || !frame || !packet)
        throw AudioDecodeError("Out of memory", FailureCause::memory);
    check(avcodec_parameters_to_context(codec.get(), stream->codecpar));
    codec->pkt_timebase = stream->time_base;
    check(avcodec_open2(codec.get(), decoder, nullptr));
    duration = lengthOf();
}

double FFmpegAudioDecoder::State::lengthOf() const
{
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
        return double(stream->duration) * av_q2d(stream->time_base);
    if (format->duration != AV_NOPTS_VALUE && format->duration > 0)
        return double(format->duration) / AV_TIME_BASE;
    return 0;
}

double FFmpegAudioDecoder::State::secondsOf(const AVFrame &decoded) const
{
    std::int64_t timestamp = decoded.best_effort_timestamp;
    if (timestamp == AV_NOPTS_VALUE)
        timestamp = decoded.pts;
    if (timestamp == AV_NOPTS_VALUE)
        return std::numeric_limits<double>::quiet_NaN();
    if (stream->start_time != AV_NOPTS_VALUE)
        timestamp -= stream->start_time;
    return double(timestamp) * av_q2d(stream->time_base);
}

void FFmpegAudioDecoder::State::convert(AVFrame &decoded)
{
    AudioResampler::Source source{decoded.ch_layout, AVSampleFormat(decoded.format), decoded.sample_rate};
    if (resampler && !resampler->accepts(source)) {
        // The stream changed its format: finish the old conversion first.
        resampler->drain(pending);
        resampler.reset();
    }
    if (!resampler)
        resampler.emplace(source, output);

    // Drop the part of the frame that lies before a seek's target.
    int skip = 0;
    const double start = secondsOf(decoded);
    if (std::isfinite(dropBefore) && !std::isnan(start))
        skip = int(std::clamp(std::lround((dropBefore - start) * decoded.sample_rate), 0L, long(decoded.nb_samples)));
    // A frame wholly before the target goes; the next one may still straddle it.
    if (skip == decoded.nb_samples)
        return;
    dropBefore = -std::numeric_limits<double>::infinity();

    const std::uint8_t *planes[AV_NUM_DATA_POINTERS] = {};
    const int bytes = av_get_bytes_per_sample(AVSampleFormat(decoded.format));
    const int channels = decoded.ch_layout.nb_channels;
    if (av_sample_fmt_is_planar(AVSampleFormat(decoded.format))) {
        if (channels > AV_NUM_DATA_POINTERS)
            throw AudioDecodeError("Too many audio channels");
        for (int channel = 0; channel < channels; ++channel)
            planes[channel] = decoded.extended_data[channel] + std::ptrdiff_t(skip) * bytes;
    } else {
        planes[0] = decoded.extended_data[0] + std::ptrdiff_t(skip) * bytes * channels;
    }
    resampler->convert(planes, decoded.nb_samples - skip, pending);
}

bool FFmpegAudioDecoder::State::decodeMore()
{
    while (!decoderEnded) {
        const int received = avcodec_receive_frame(codec.get(), frame.get());
        if (received == 0) {
            const std::size_t before = pending.size();
            convert(*frame);
            av_frame_unref(frame.get());
            if (pending.size() > before)
                return true;
            continue;
        }
        if (received == AVERROR_EOF) {
            decoderEnded = true;
            if (resampler)
                resampler->drain(pending);
            return pendingFrames() > 0;
        }
        if (received != AVERROR(EAGAIN))
            check(received);

        if (demuxerEnded) {
            if (drainSent)
                throw AudioDecodeError("The decoder did not finish");
            check(avcodec_send_packet(codec.get(), nullptr));
            drainSent = true;
            continue;
        }
        const int result = av_read_frame(format.get(), packet.get());
        // A source that failed may look like the end of the file to the demuxer.
        if (result == AVERROR_EOF && source->failure)
            fail(result);
        if (result == AVERROR_EOF) {
            demuxerEnded = true;
            continue;
        }
        checkRead(result);
        int sent = 0;
        if (packet->stream_index == stream->index)
            sent = avcodec_send_packet(codec.get(), packet.get());
        av_packet_unref(packet.get());
        // A damaged packet is skipped, as players do; the rest of the track still plays.
        if (sent < 0 && sent != AVERROR_INVALIDDATA)
            check(sent);
    }
    return false;
}

FFmpegAudioDecoder::FFmpegAudioDecoder(const std::filesystem::path &file, AudioFormat output) : d(std::make_unique<State>())
{
    d->output = output;
    d->open(file);
}

FFmpegAudioDecoder::FFmpegAudioDecoder(Bytes fileBytes, AudioFormat output) : d(std::make_unique<State>())
{
    d->output = output;
    d->file.data = std::move(fileBytes);
    try {
        d->io = FFmpeg::openMemoryIO(d->file, FFmpeg::IODirection::read);
    } catch (const VideoError &error) {
        throw AudioDecodeError(error.what(), FailureCause::memory);
    }
    AVFormatContext *context = avformat_alloc_context();
    if (!context)
        throw AudioDecodeError("Out of memory", FailureCause::memory);
    context->pb = d->io.get();
    context->flags |= AVFMT_FLAG_CUSTOM_IO;
    d->open(context);
}

FFmpegAudioDecoder::FFmpegAudioDecoder(std::shared_ptr<RandomAccessSource> source, AudioFormat output)
    : d(std::make_unique<State>())
{
    d->output = output;
    d->ownSource.source = std::move(source);
    try {
        d->io = FFmpeg::openSourceIO(d->ownSource);
    } catch (const VideoError &error) {
        throw AudioDecodeError(error.what(), FailureCause::memory);
    }
    AVFormatContext *context = nullptr;
    // A file of the user's own is probed within the same bounds as one read by path.
    d->checkRead(FFmpeg::openInput(&context, d->io.get()));
    d->format.reset(context);
    d->openTrack(context);
}

double FFmpegAudioDecoder::duration() const
{
    return d->duration;
}

AudioFormat FFmpegAudioDecoder::outputFormat() const
{
    return d->output;
}

void FFmpegAudioDecoder::seek(double seconds)
{
    seconds = std::max(seconds, 0.0);
    const double from = std::max(seconds - seekPreroll, 0.0);
    std::int64_t target = std::llround(from / av_q2d(d->stream->time_base));
    if (d->stream->start_time != AV_NOPTS_VALUE)
        target += d->stream->start_time;
    d->checkRead(av_seek_frame(d->format.get(), d->stream->index, target, AVSEEK_FLAG_BACKWARD), "Cannot seek");
    avcodec_flush_buffers(d->codec.get());
    if (d->resampler)
        d->resampler->reset();
    d->pending.clear();
    d->pendingStart = 0;
    d->demuxerEnded = false;
    d->drainSent = false;
    d->decoderEnded = false;
    d->dropBefore = seconds > 0 ? seconds : -std::numeric_limits<double>::infinity();
}

std::size_t FFmpegAudioDecoder::read(std::span<float> samples)
{
    const auto channels = std::size_t(d->output.channels);
    const std::size_t wanted = samples.size() / channels;
    std::size_t done = 0;
    while (done < wanted) {
        if (d->pendingFrames() == 0) {
            d->pending.clear();
            d->pendingStart = 0;
            if (!d->decodeMore())
                break;
        }
        const std::size_t count = std::min(wanted - done, d->pendingFrames());
        std::copy_n(d->pending.begin() + std::ptrdiff_t(d->pendingStart), count * channels,
                    samples.begin() + std::ptrdiff_t(done * channels));
        d->pendingStart += count * channels;
        done += count;
    }
    return done;
}

std::unique_ptr<AudioDecoderEngine> makeFFmpegAudioDecoder(const std::filesystem::path &file, AudioFormat output)
{
    return std::make_unique<FFmpegAudioDecoder>(file, output);
}

std::unique_ptr<AudioDecoderEngine> makeFFmpegAudioDecoder(Bytes fileBytes, AudioFormat output)
{
    return std::make_unique<FFmpegAudioDecoder>(std::move(fileBytes), output);
}

std::unique_ptr<AudioDecoderEngine> makeFFmpegAudioDecoder(std::shared_ptr<RandomAccessSource> source,
                                                           AudioFormat output)
{
    return std::make_unique<FFmpegAudioDecoder>(std::move(source), output);
}
