#include "Platform/Media/FFmpeg/FFmpegEngines.h"

#include "Platform/Media/VideoError.h"

#include <cmath>
#include <string>

#include "Platform/Media/FFmpeg/FFmpegSupport.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

namespace {

using FFmpeg::check;

using FFmpeg::CodecDeleter;
using FFmpeg::FrameDeleter;
using FFmpeg::PacketDeleter;
using FFmpeg::ScaleDeleter;
using FFmpeg::InputDeleter;

} // namespace

// Reads pictures for VideoDecoder with FFmpeg's demuxers and decoders.
class FFmpegVideoDecoder final : public VideoDecoderEngine
{
public:
    explicit FFmpegVideoDecoder(Bytes fileBytes);

    int width() const override;
    int height() const override;
    Image frameAt(std::int64_t seconds) override;

private:
    struct State;
    std::unique_ptr<State> d;
};

struct FFmpegVideoDecoder::State
{
    FFmpeg::MemoryFile file;
    FFmpeg::IOContext io; // outlives the demuxer that reads through it
    std::unique_ptr<AVFormatContext, InputDeleter> format;
    std::unique_ptr<AVCodecContext, CodecDeleter> codec;
    std::unique_ptr<AVFrame, FrameDeleter> frame;
    std::unique_ptr<AVPacket, PacketDeleter> packet;
    std::unique_ptr<SwsContext, ScaleDeleter> converter;
    AVStream *stream = nullptr;

    // The whole second at which a decoded picture is shown.
    std::int64_t secondOf(const AVFrame &picture) const
    {
        std::int64_t timestamp = picture.best_effort_timestamp;
        if (timestamp == AV_NOPTS_VALUE)
            timestamp = picture.pts;
        if (timestamp == AV_NOPTS_VALUE)
            return -1;
        if (stream->start_time != AV_NOPTS_VALUE)
            timestamp -= stream->start_time;
        return std::llround(double(timestamp) * av_q2d(stream->time_base));
    }

    Image toImage(const AVFrame &picture)
    {
        converter.reset(sws_getCachedContext(converter.release(), picture.width, picture.height,
                                             AVPixelFormat(picture.format), picture.width, picture.height,
                                             AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr, nullptr));
        if (!converter)
            throw VideoError("Cannot convert the picture");
        Image image;
        image.width = picture.width;
        image.height = picture.height;
        image.bytesPerRow = picture.width * 4;
        image.pixels.resize(std::size_t(image.bytesPerRow) * std::size_t(image.height));
        std::uint8_t *targetPlanes[1] = {image.pixels.data()};
        const int targetStrides[1] = {image.bytesPerRow};
        sws_scale(converter.get(), picture.data, picture.linesize, 0, picture.height, targetPlanes, targetStrides);
        return image;
    }
};

FFmpegVideoDecoder::FFmpegVideoDecoder(Bytes fileBytes) : d(std::make_unique<State>())
{
    d->file.data = std::move(fileBytes);
    d->io = FFmpeg::openMemoryIO(d->file, FFmpeg::IODirection::read);

    AVFormatContext *format = avformat_alloc_context();
    if (!format)
        throw VideoError("Out of memory", FailureCause::memory);
    format->pb = d->io.get();
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    // On failure avformat_open_input frees the context itself.
    check(avformat_open_input(&format, nullptr, nullptr, nullptr), "Cannot open the video");
    d->format.reset(format);

    // An MPEG-4 index already describes its tracks; probing them by decoding
    // frames (which costs more than reading the wanted frame) is only needed
    // when it does not.
    const AVCodec *codec = nullptr;
    int streamIndex = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (streamIndex < 0 || format->streams[streamIndex]->codecpar->width <= 0) {
        check(avformat_find_stream_info(format, nullptr), "Cannot read the video's streams");
        streamIndex = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    }
    check(streamIndex, "No video track");
    d->stream = format->streams[streamIndex];

    d->codec.reset(avcodec_alloc_context3(codec));
    if (!d->codec)
        throw VideoError("Out of memory", FailureCause::memory);
    check(avcodec_parameters_to_context(d->codec.get(), d->stream->codecpar), "Cannot read the video track");
    check(avcodec_open2(d->codec.get(), codec, nullptr), "Cannot open the video decoder");

    d->frame.reset(av_frame_alloc());
    d->packet.reset(av_packet_alloc());
    if (!d->frame || !d->packet)
        throw VideoError("Out of memory", FailureCause::memory);
}

int FFmpegVideoDecoder::width() const
{
    return d->codec->width;
}

int FFmpegVideoDecoder::height() const
{
    return d->codec->height;
}

Image FFmpegVideoDecoder::frameAt(std::int64_t seconds)
{
    const std::string missing = "No picture at " + std::to_string(seconds) + " s";
    if (seconds < 0)
        throw VideoError(missing);

    // Start from the key frame at or before the wanted time and decode forward.
    std::int64_t target = av_rescale_q(seconds, AVRational{1, 1}, d->stream->time_base);
    if (d->stream->start_time != AV_NOPTS_VALUE)
        target += d->stream->start_time;
    check(av_seek_frame(d->format.get(), d->stream->index, target, AVSEEK_FLAG_BACKWARD), "Cannot seek");
    avcodec_flush_buffers(d->codec.get());

    bool draining = false;
    for (;;) {
        int result = avcodec_receive_frame(d->codec.get(), d->frame.get());
        if (result == 0) {
            const std::int64_t second = d->secondOf(*d->frame);
            if (second == seconds) {
                Image image = d->toImage(*d->frame);
                av_frame_unref(d->frame.get());
                return image;
            }
            av_frame_unref(d->frame.get());
            if (second > seconds)
                throw VideoError(missing);
            continue;
        }
        if (result == AVERROR_EOF)
            throw VideoError(missing);
        if (result != AVERROR(EAGAIN))
            check(result, "Decoding failed");
        if (draining)
            throw VideoError(missing);

        result = av_read_frame(d->format.get(), d->packet.get());
        if (result == AVERROR_EOF) {
            check(avcodec_send_packet(d->codec.get(), nullptr), "Decoding failed");
            draining = true;
            continue;
        }
        check(result, "Cannot read the video");
        if (d->packet->stream_index == d->stream->index)
            result = avcodec_send_packet(d->codec.get(), d->packet.get());
        av_packet_unref(d->packet.get());
        check(result, "Decoding failed");
    }
}

std::unique_ptr<VideoDecoderEngine> makeFFmpegVideoDecoder(Bytes fileBytes)
{
    return std::make_unique<FFmpegVideoDecoder>(std::move(fileBytes));
}
