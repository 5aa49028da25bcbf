#pragma once

// Shared by the FFmpeg layers: error texts and one owner type per FFmpeg handle.

#include "Platform/VideoError.h"

#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace FFmpeg {

inline std::string describe(int error)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return text;
}

// Throws VideoError with `what` and FFmpeg's description of a negative result.
inline void check(int result, const char *what)
{
    if (result < 0)
        throw VideoError(std::string(what) + ": " + describe(result));
}

struct InputDeleter
{
    void operator()(AVFormatContext *context) const { avformat_close_input(&context); }
};
struct OutputDeleter
{
    void operator()(AVFormatContext *context) const { avformat_free_context(context); }
};
// A custom I/O context together with the buffer FFmpeg may have replaced.
struct IODeleter
{
    void operator()(AVIOContext *context) const
    {
        av_freep(&context->buffer);
        avio_context_free(&context);
    }
};
struct CodecDeleter
{
    void operator()(AVCodecContext *context) const { avcodec_free_context(&context); }
};
struct FrameDeleter
{
    void operator()(AVFrame *frame) const { av_frame_free(&frame); }
};
struct PacketDeleter
{
    void operator()(AVPacket *packet) const { av_packet_free(&packet); }
};
struct ScaleDeleter
{
    void operator()(SwsContext *context) const { sws_freeContext(context); }
};

} // namespace FFmpeg
