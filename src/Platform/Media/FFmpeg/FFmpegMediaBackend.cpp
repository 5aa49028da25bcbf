#include "Platform/Media/FFmpeg/FFmpegEngines.h"

extern "C" {
#include <libavutil/log.h>
}

extern "C" __attribute__((visibility("default"))) const MediaBackend *lumoraMediaBackend();

namespace {

class FFmpegMediaBackend final : public MediaBackend
{
public:
    // Failures reach the callers as errors of their own; FFmpeg's chatter (an
    // encoder's statistics at every close, a decoder's warnings) stays out of
    // the terminal, for every codec the module opens.
    FFmpegMediaBackend() { av_log_set_level(AV_LOG_FATAL); }

    std::unique_ptr<VideoEncoderEngine> makeVideoEncoder(const VideoEncoder::Settings &settings) const override
    {
        return makeFFmpegVideoEncoder(settings);
    }
    std::unique_ptr<VideoDecoderEngine> openVideo(Bytes fileBytes) const override
    {
        return makeFFmpegVideoDecoder(std::move(fileBytes));
    }
    std::unique_ptr<AACTrackWriterEngine> createAACTrack(int file, const AACTrackWriter::Format &format) const override
    {
        return makeFFmpegAACTrackWriter(file, format);
    }
    std::unique_ptr<AudioDecoderEngine> openAudio(const std::filesystem::path &file, AudioFormat output) const override
    {
        return makeFFmpegAudioDecoder(file, output);
    }
    std::unique_ptr<AudioDecoderEngine> openAudio(Bytes fileBytes, AudioFormat output) const override
    {
        return makeFFmpegAudioDecoder(std::move(fileBytes), output);
    }
    std::unique_ptr<AudioDecoderEngine> openAudio(std::shared_ptr<RandomAccessSource> source,
                                                  AudioFormat output) const override
    {
        return makeFFmpegAudioDecoder(std::move(source), output);
    }
    std::unique_ptr<PCMAudioFileEngine> openPCMAudioFile(const std::filesystem::path &path) const override
    {
        return makeFFmpegPCMAudioFile(path);
    }
    std::unique_ptr<PCMConverterEngine> makePCMConverter(const PCMFormat &input, const PCMFormat &output) const override
    {
        return makeFFmpegPCMConverter(input, output);
    }
    std::unique_ptr<FirstChannelDecoderEngine> openFirstChannel(const std::filesystem::path &file) const override
    {
        return makeFFmpegFirstChannelDecoder(file);
    }
    std::optional<double> audioDuration(const std::filesystem::path &path) const override
    {
        return ffmpegAudioDuration(path);
    }
    std::optional<double> audioDuration(std::shared_ptr<RandomAccessSource> source) const override
    {
        return ffmpegAudioDuration(std::move(source));
    }
};

} // namespace

const MediaBackend *lumoraMediaBackend()
{
    static const FFmpegMediaBackend backend;
    return &backend;
}
