#pragma once

// Shared by the FFmpeg layers: error texts, one owner type per FFmpeg handle and
// the in-memory I/O through which files are read and written without a copy on disk.

#include "Platform/Core/Bytes.h"
#include "Platform/Core/FailureCause.h"
#include "Platform/Core/RandomAccessSource.h"
#include "Platform/Media/VideoError.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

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
        throw VideoError(std::string(what) + ": " + describe(result), causeOfResult(result));
}

constexpr std::int64_t maxProbeBytes = 32 << 20;
// Opens a file for reading through `io`, which outlives the context, and
// learns its streams, as avformat_open_input and avformat_find_stream_info do,
// within bounds: the format is guessed from at most 1 MB, the streams from at
// most 5 MB or 5 seconds, and the whole probe reads at most maxProbeBytes of
// the file (a parser that finds no frame in what is not media would otherwise
// keep all of it in memory). 0, or FFmpeg's negative error, the context then freed.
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

// A file that FFmpeg reads from a source (a sealed file opened as it is
// read, or a user's file read through its descriptor), and the position of
// the next read. What the source threw on the last failed read is kept:
// FFmpeg itself only learns that a read failed, and may take it for the end
// of the file or for data it cannot parse.
struct SourceFile
{
    std::shared_ptr<RandomAccessSource> source;
    std::uint64_t position = 0;
    std::exception_ptr failure;
};

// A custom I/O context reading from `file`, which must outlive it (and every
// format context that reads through it). Throws VideoError when out of memory.
IOContext openSourceIO(SourceFile &file);

// A user's media file opened by its path and read by FFmpeg through the
// descriptor it was opened as, with the same I/O as a source of the
// program's: the errno of a failed open or read is kept (in `file.failure`,
// its text the system's and its cause the errno's). It never moves while open.
struct InputFile
{
    InputFile() = default;
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;

    // Declared in this order so that the demuxer goes first, then its I/O, then the file.
    SourceFile file;
    IOContext io;
    std::unique_ptr<AVFormatContext, InputDeleter> format;
};

// Opens `path` into `input` and learns its streams within openInput's
// bounds. What is not a plain file (a FIFO, a device, a folder) is refused
// without waiting, since reading one can block for ever. 0, or FFmpeg's
// negative error; `input.file.failure` then says what the file's own open or
// read met, when that made it fail.
int openInputFile(InputFile &input, const std::filesystem::path &path);


// The cause a source's failure says of itself: its own (CausedFailure), memory
// for std::bad_alloc, else none. Read here rather than through knownCauseOf(),
// which the module does not link.
inline std::optional<FailureCause> causeOfSourceFailure(const std::exception &failure)
{
    if (const auto *caused = dynamic_cast<const CausedFailure *>(&failure))
        return caused->namedCause();
    if (dynamic_cast<const std::bad_alloc *>(&failure))
        return FailureCause::memory;
    return std::nullopt;
}

// Throws Error for a call through `file` that gave `result`: when a read of
// the file failed, `prefix` and the source's own text, with its cause and the
// failure itself within (std::nested_exception); else `prefix` and FFmpeg's
// description, with causeOfResult's cause. The kept failure is cleared.
template<class Error>
[[noreturn]] void fail(SourceFile *file, int result, const std::string &prefix = {})
{
    if (file && file->failure) {
        const std::exception_ptr failure = std::exchange(file->failure, nullptr);
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception &error) {
            std::throw_with_nested(Error(prefix + error.what(), causeOfSourceFailure(error)));
        } catch (...) {
            std::throw_with_nested(Error(prefix + "The file could not be read", std::optional<FailureCause>()));
        }
    }
    throw Error(prefix + describe(result), causeOfResult(result));
}

} // namespace FFmpeg
