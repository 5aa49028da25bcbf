#pragma once

// Shared by the FFmpeg layers: error texts, one owner type per FFmpeg handle and
// the in-memory I/O through which files are read and written without a copy on disk.

#include "Platform/Core/Bytes.h"
#include "Platform/Core/FailureCause.h"
#include "Platform/Core/RandomAccessSource.h"
#include "Platform/Media/VideoError.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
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

// The cause of a negative result: memory for AVERROR(ENOMEM), the errno's
// for any other errno FFmpeg passes on (a read error, too many open files, a
// missing file), and the content's for FFmpeg's own codes (data that does
// not decode, no decoder, an end met too soon).
inline FailureCause causeOfResult(int error)
{
    // FFmpeg's own codes are tags far below the negated errnos.
    constexpr int largestErrorNumber = 4095;
    if (error >= 0 || -error > largestErrorNumber)
        return FailureCause::content;
    if (error == AVERROR(ENOMEM))
        return FailureCause::memory;
    return causeOfErrorNumber(-error);
}

// Throws VideoError with `what` and FFmpeg's description of a negative result.
inline void check(int result, const char *what)
{
    if (result < 0)
        throw VideoError(std::string(what) + ": " + describe(result));
}

// Opens a user's media file for reading and learns its streams, as
// avformat_open_input and avformat_find_stream_info do, within bounds: the
// format is guessed from at most 1 MB, the streams from at most 5 MB or 5
// seconds, and the whole probe reads at most maxProbeBytes of the file (a
// parser that finds no frame in what is not media would otherwise keep all of
// it in memory). A path that is not a plain file (a FIFO, a device) is refused
// before it is opened, since opening one can block for ever. 0, or FFmpeg's
// negative error (AVERROR(EINVAL) for such a path), the context then freed.
constexpr std::int64_t maxProbeBytes = 32 << 20;
int openInputFile(AVFormatContext **context, const char *path);
// The same for a file read through `io`, which outlives the context.
int openInput(AVFormatContext **context, AVIOContext *io);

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

// The bytes of a file that FFmpeg reads or writes in memory, and the position of
// the next read or write. Seeking past the end is allowed: a read there finds the
// end of the file, a write fills the gap with zeros. The MPEG-4 muxer relies on
// seeking back to fill in sizes and the index when the file is finished.
struct MemoryFile
{
    Bytes data;
    std::size_t position = 0;
};

enum class IODirection { read, write };

using IOContext = std::unique_ptr<AVIOContext, IODeleter>;

// A custom I/O context over `file`, which must outlive it (and every format
// context that reads or writes through it). Throws VideoError when out of memory.
IOContext openMemoryIO(MemoryFile &file, IODirection direction);

// A file that FFmpeg reads from a source of the program's (a sealed file opened
// as it is read), and the position of the next read. What the source threw on
// the last failed read is kept: FFmpeg itself only learns of an I/O error.
struct SourceFile
{
    std::shared_ptr<RandomAccessSource> source;
    std::uint64_t position = 0;
    std::optional<std::string> failure;
};

// A custom I/O context reading from `file`, which must outlive it (and every
// format context that reads through it). Throws VideoError when out of memory.
IOContext openSourceIO(SourceFile &file);

} // namespace FFmpeg
