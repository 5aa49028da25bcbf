#include "Platform/Media/FFmpeg/FFmpegEngines.h"

#include "Platform/Media/FFmpeg/FFmpegSupport.h"

#include <memory>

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

} // namespace

std::optional<double> ffmpegAudioDuration(const std::filesystem::path &path)
{
    FFmpeg::InputFile input;
    if (FFmpeg::openInputFile(input, path) < 0)
        return std::nullopt;
    return statedDuration(input.format);
}

std::optional<double> ffmpegAudioDuration(std::shared_ptr<RandomAccessSource> source)
{
    // Declared in this order so that the input goes first, then its I/O, then the source.
    FFmpeg::SourceFile file{std::move(source)};
    FFmpeg::IOContext io;
    try {
        io = FFmpeg::openSourceIO(file);
    } catch (const VideoError &) {
        return std::nullopt;
    }
    AVFormatContext *raw = nullptr;
    if (FFmpeg::openInput(&raw, io.get()) < 0)
        return std::nullopt;
    return statedDuration(Input(raw));
}
