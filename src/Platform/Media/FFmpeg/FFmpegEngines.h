#pragma once

// The module's FFmpeg engines, one maker per media class; the backend hands
// them out.

#include "Platform/Media/MediaBackend.h"

std::unique_ptr<VideoEncoderEngine> makeFFmpegVideoEncoder(const VideoEncoder::Settings &settings);
std::unique_ptr<VideoDecoderEngine> makeFFmpegVideoDecoder(Bytes fileBytes);
std::unique_ptr<AACTrackWriterEngine> makeFFmpegAACTrackWriter(int file, const AACTrackWriter::Format &format);
std::unique_ptr<AudioDecoderEngine> makeFFmpegAudioDecoder(const std::filesystem::path &file, AudioFormat output);
std::unique_ptr<AudioDecoderEngine> makeFFmpegAudioDecoder(Bytes fileBytes, AudioFormat output);
std::unique_ptr<AudioDecoderEngine> makeFFmpegAudioDecoder(std::shared_ptr<RandomAccessSource> source,
                                                           AudioFormat output);
std::unique_ptr<PCMAudioFileEngine> makeFFmpegPCMAudioFile(const std::filesystem::path &path);
std::unique_ptr<PCMConverterEngine> makeFFmpegPCMConverter(const PCMFormat &input, const PCMFormat &output);
std::unique_ptr<FirstChannelDecoderEngine> makeFFmpegFirstChannelDecoder(const std::filesystem::path &file);
std::optional<double> ffmpegAudioDuration(const std::filesystem::path &path);
std::optional<double> ffmpegAudioDuration(std::shared_ptr<RandomAccessSource> source);
