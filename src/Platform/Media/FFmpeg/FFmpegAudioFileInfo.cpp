#include "Platform/Media/FFmpeg/FFmpegEngines.h"

#include "Platform/Media/AudioFileError.h"
#include "Platform/Media/FFmpeg/FFmpegSupport.h"

#include <exception>
#include <memory>
#include <new>

namespace {
using Input = std::unique_ptr<AVFormatContext, FFmpeg::InputDeleter>;
} // namespace

namespace {

// The length that the opened `input` states for its best audio stream.
std::optional<double> statedDuration(const Input &input)
{
    const int audio = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (audio < 0)
        return std::nullopt;
    if (input->duration != AV_NOPTS_VALUE && input->duration > 0)
        return double(input->duration) / AV_TIME_BASE;
    const AVStream *stream = input->streams[audio];
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
        return double(stream->duration) * av_q2d(stream->time_base);
    return std::nullopt;
}

// What a failed read of the file says of its cause, none when it says none.
std::optional<FailureCause> causeOfReadFailure(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const CausedFailure &caused) {
        return caused.failureCause();
    } catch (const std::bad_alloc &) {
        return FailureCause::memory;
    } catch (...) {
    }
    return std::nullopt;
}

// A file that FFmpeg could not open as audio. Its bytes read and refused (or
// nothing at its name, or what is no plain file there) state no length: none.
// A read or open that failed now, or memory refused, leaves the length
// unknown: AudioFileError with that cause, the read's own failure within.
std::optional<double> refusedOrThrow(FFmpeg::SourceFile *file, int result, const std::string &name)
{
    const std::optional<FailureCause> cause =
        file->failure ? causeOfReadFailure(file->failure) : std::optional(FFmpeg::causeOfResult(result));
    if (cause && !isOfTheMoment(*cause))
        return std::nullopt;
    FFmpeg::fail<AudioFileError>(file, result, "cannot read the length of " + name + ": ");
}

// The length the opened file states. FFmpeg may take a failed read for the
// end of the file and open it all the same: a file that then states no
// length is unknown, not one without a length.
std::optional<double> statedOrThrow(const Input &input, FFmpeg::SourceFile *file, const std::string &name)
{
    const std::optional<double> stated = statedDuration(input);
    if (stated || !file->failure)
        return stated;
    return refusedOrThrow(file, AVERROR(EIO), name);
}

} // namespace

std::optional<double> ffmpegAudioDuration(const std::filesystem::path &path)
{
    FFmpeg::InputFile input;
    const int opened = FFmpeg::openInputFile(input, path);
    if (opened < 0)
        return refusedOrThrow(&input.file, opened, path.string());
    return statedOrThrow(input.format, &input.file, path.string());
}

std::optional<double> ffmpegAudioDuration(std::shared_ptr<RandomAccessSource> source)
{
    // Declared in this order so that the input goes first, then its I/O, then the source.
    FFmpeg::SourceFile file{std::move(source)};
    FFmpeg::IOContext io;
    try {
        io = FFmpeg::openSourceIO(file);
    } catch (const VideoError &error) {
        throw AudioFileError(std::string("cannot read the length of audio: ") + error.what(), error.failureCause());
    }
    AVFormatContext *raw = nullptr;
    const int opened = FFmpeg::openInput(&raw, io.get());
    if (opened < 0)
        return refusedOrThrow(&file, opened, "audio");
    return statedOrThrow(Input(raw), &file, "audio");
}
