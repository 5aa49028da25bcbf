#include "Platform/Media/FFmpeg/FFmpegEngines.h"

#include "Platform/Media/VideoError.h"

#include <string>

#include "Platform/Media/FFmpeg/FFmpegSupport.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace {

using FFmpeg::check;
using FFmpeg::describe;

using FFmpeg::CodecDeleter;
using FFmpeg::FrameDeleter;
using FFmpeg::PacketDeleter;
using FFmpeg::ScaleDeleter;
using FormatDeleter = FFmpeg::OutputDeleter;

constexpr AVRational secondTimeBase{1, 1};

} // namespace

// Writes the MPEG-4 file of VideoEncoder with libx264 and FFmpeg's muxer.
class FFmpegVideoEncoder final : public VideoEncoderEngine
{
public:
    using Settings = VideoEncoder::Settings;
    explicit FFmpegVideoEncoder(const Settings &settings);

    int width() const override;
    int height() const override;
    void start() override;
    void append(const Image &image, std::int64_t seconds) override;
    Bytes finish() override;

private:
    struct State;
    std::unique_ptr<State> d;
};

struct FFmpegVideoEncoder::State
{
    Settings settings;
    FFmpeg::MemoryFile file;
    FFmpeg::IOContext io; // outlives the format context that writes through it
    std::unique_ptr<AVFormatContext, FormatDeleter> format;
    std::unique_ptr<AVCodecContext, CodecDeleter> codec;
    std::unique_ptr<AVFrame, FrameDeleter> frame;
    std::unique_ptr<AVPacket, PacketDeleter> packet;
    std::unique_ptr<SwsContext, ScaleDeleter> converter;
    AVStream *stream = nullptr;
    bool started = false;
    bool finished = false;

    // Writes every packet the encoder has ready, each lasting one second.
    void drain()
    {
        for (;;) {
            const int result = avcodec_receive_packet(codec.get(), packet.get());
            if (result == AVERROR(EAGAIN) || result == AVERROR_EOF)
                return;
            check(result, "Encoding failed");
            packet->duration = 1;
            av_packet_rescale_ts(packet.get(), codec->time_base, stream->time_base);
            packet->stream_index = stream->index;
            check(av_interleaved_write_frame(format.get(), packet.get()), "Writing failed");
        }
    }
};

FFmpegVideoEncoder::FFmpegVideoEncoder(const Settings &settings) : d(std::make_unique<State>())
{
    d->settings = settings;
    if (settings.width < 2 || settings.height < 2 || settings.width % 2 || settings.height % 2)
        throw VideoError("Invalid video size " + std::to_string(settings.width) + "x" +
                         std::to_string(settings.height));

    AVFormatContext *format = nullptr;
    check(avformat_alloc_output_context2(&format, nullptr, "mp4", nullptr), "Cannot create MPEG-4 file");
    d->format.reset(format);

    d->io = FFmpeg::openMemoryIO(d->file, FFmpeg::IODirection::write);
    d->format->pb = d->io.get();
    d->format->flags |= AVFMT_FLAG_CUSTOM_IO;

    const AVCodec *codec = avcodec_find_encoder_by_name("libx264");
    if (!codec)
        throw VideoError("The H.264 encoder (libx264) is not available");
    d->codec.reset(avcodec_alloc_context3(codec));
    if (!d->codec)
        throw VideoError("Out of memory", FailureCause::memory);
    AVCodecContext *context = d->codec.get();
    context->width = settings.width;
    context->height = settings.height;
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    context->time_base = secondTimeBase;
    context->framerate = AVRational{1, 1};
    // A rate of 2 Mbit/s asked of x264 as an average is spent whatever the
    // content: a mostly static screen would still take 250 KB a frame. It is
    // therefore the ceiling (VBV maximum rate, with a buffer of one second at that
    // rate) of a constant-quality encode, whose rate factor is chosen so that text
    // read back from a frame is recognised as well as from its JPEG.
    if (settings.rateControl == Settings::RateControl::average) {
        context->bit_rate = settings.bitRate;
    } else {
        context->rc_max_rate = settings.bitRate;
        context->rc_buffer_size = int(settings.bitRate);
        av_opt_set_double(context->priv_data, "crf", double(settings.constantRateFactor), 0);
    }
    context->gop_size = settings.maxKeyFrameInterval;
    context->profile = FF_PROFILE_H264_HIGH;
    context->level = FF_LEVEL_UNKNOWN; // the encoder picks the level
    context->color_range = AVCOL_RANGE_MPEG;
    context->colorspace = AVCOL_SPC_SMPTE170M;
    context->color_primaries = AVCOL_PRI_SMPTE170M;
    context->color_trc = AVCOL_TRC_SMPTE170M;
    if (d->format->oformat->flags & AVFMT_GLOBALHEADER)
        context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(context->priv_data, "profile", "high", 0);
    // No B-frames: every frame is decodable in the order it was written, so a
    // reader that wants one frame decodes from its key frame up to it and no
    // further. The 8x8 transform keeps it a High-profile stream at every preset.
    // One thread: this is background work and should not take over the machine.
    if (av_opt_set(context->priv_data, "preset", settings.preset.c_str(), 0) < 0)
        throw VideoError("Unknown encoder preset " + settings.preset);
    // Key frames come at the fixed interval only: x264's scene-cut detection
    // takes a terminal that scrolled by many lines for a new scene and spends a
    // key frame on it, which costs bytes and no legibility.
    std::string parameters = "8x8dct=1:bframes=0:scenecut=0";
    if (settings.referenceFrames > 0)
        parameters += ":ref=" + std::to_string(settings.referenceFrames);
    if (settings.motionSearchRange > 0)
        parameters += ":me=umh:merange=" + std::to_string(settings.motionSearchRange);
    if (!settings.encoderOptions.empty())
        parameters += ":" + settings.encoderOptions;
    av_opt_set(context->priv_data, "x264-params", parameters.c_str(), 0);
    context->thread_count = 1;
    check(avcodec_open2(context, codec, nullptr), "Cannot open the H.264 encoder");

    d->stream = avformat_new_stream(d->format.get(), nullptr);
    if (!d->stream)
        throw VideoError("Out of memory", FailureCause::memory);
    d->stream->time_base = secondTimeBase;
    check(avcodec_parameters_from_context(d->stream->codecpar, context), "Cannot describe the video track");

    d->frame.reset(av_frame_alloc());
    d->packet.reset(av_packet_alloc());
    if (!d->frame || !d->packet)
        throw VideoError("Out of memory", FailureCause::memory);
    d->frame->format = context->pix_fmt;
    d->frame->width = context->width;
    d->frame->height = context->height;
    check(av_frame_get_buffer(d->frame.get(), 0), "Cannot allocate a picture");
}

int FFmpegVideoEncoder::width() const
{
    return d->settings.width;
}

int FFmpegVideoEncoder::height() const
{
    return d->settings.height;
}

void FFmpegVideoEncoder::start()
{
    if (d->started)
        throw VideoError("The writer has already started");
    check(avformat_write_header(d->format.get(), nullptr), "Cannot write the file header");
    d->started = true;
}

void FFmpegVideoEncoder::append(const Image &image, std::int64_t seconds)
{
    if (!d->started || d->finished)
        throw VideoError("The writer is not writing");
    if (image.width != d->settings.width || image.height != d->settings.height || image.isNull())
        throw VideoError("The picture does not have the video's size");

    d->converter.reset(sws_getCachedContext(d->converter.release(), image.width, image.height, AV_PIX_FMT_BGRA,
                                            image.width, image.height, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr,
                                            nullptr, nullptr));
    if (!d->converter)
        throw VideoError("Cannot convert the picture");
    // The encoder may still hold the previous picture's buffer.
    check(av_frame_make_writable(d->frame.get()), "Cannot allocate a picture");
    const std::uint8_t *sourcePlanes[1] = {image.pixels.data()};
    const int sourceStrides[1] = {image.bytesPerRow};
    sws_scale(d->converter.get(), sourcePlanes, sourceStrides, 0, image.height, d->frame->data,
              d->frame->linesize);
    d->frame->pts = seconds;
    check(avcodec_send_frame(d->codec.get(), d->frame.get()), "Encoding failed");
    d->drain();
}

Bytes FFmpegVideoEncoder::finish()
{
    if (!d->started || d->finished)
        throw VideoError("The writer is not writing");
    d->finished = true;
    check(avcodec_send_frame(d->codec.get(), nullptr), "Encoding failed");
    d->drain();
    check(av_write_trailer(d->format.get()), "Cannot complete the file");
    avio_flush(d->io.get());
    if (d->io->error < 0)
        throw VideoError("Writing failed: " + describe(d->io->error));
    return std::move(d->file.data);
}

std::unique_ptr<VideoEncoderEngine> makeFFmpegVideoEncoder(const VideoEncoder::Settings &settings)
{
    return std::make_unique<FFmpegVideoEncoder>(settings);
}
