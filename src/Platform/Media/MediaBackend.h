#pragma once

// The codec layer's interface between the program and the module that holds
// FFmpeg. The program's media classes (VideoEncoder, AudioDecoder, ...) hold
// an engine made by the module's backend and forward to it; FFmpeg's
// libraries are loaded with the module, on the first use of any of them.
// Engines throw the error types of the classes they serve, with the same texts.

#include "Platform/Core/Bytes.h"
#include "Platform/Core/RandomAccessSource.h"
#include "Platform/Media/AACTrackWriter.h"
#include "Platform/Media/AudioOutput.h"
#include "Platform/Media/FloatSamples.h"
#include "Platform/Media/Image.h"
#include "Platform/Media/PCMBuffer.h"
#include "Platform/Media/VideoEncoder.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>

class VideoEncoderEngine
{
public:
    virtual ~VideoEncoderEngine() = default;
    virtual int width() const = 0;
    virtual int height() const = 0;
    virtual void start() = 0;
    virtual void append(const Image &image, std::int64_t seconds) = 0;
    virtual Bytes finish() = 0;
};

class VideoDecoderEngine
{
public:
    virtual ~VideoDecoderEngine() = default;
    virtual int width() const = 0;
    virtual int height() const = 0;
    virtual Image frameAt(std::int64_t seconds) = 0;
};

// Closes the track when destroyed open (errors are swallowed).
class AACTrackWriterEngine
{
public:
    virtual ~AACTrackWriterEngine() = default;
    virtual double duration() const = 0;
    virtual void write(const PCMBuffer &buffer) = 0;
    virtual void flush() = 0;
    virtual void close() = 0;
    virtual bool isClosed() const = 0;
    virtual bool isInterrupted() const = 0;
    virtual void resume() = 0;
};

class AudioDecoderEngine
{
public:
    virtual ~AudioDecoderEngine() = default;
    virtual double duration() const = 0;
    virtual AudioFormat outputFormat() const = 0;
    virtual void seek(double seconds) = 0;
    virtual std::size_t read(std::span<float> samples) = 0;
};

// Reads are addressed by frame position; the caller keeps the position.
class PCMAudioFileEngine
{
public:
    virtual ~PCMAudioFileEngine() = default;
    virtual PCMFormat format() const = 0;
    virtual std::int64_t length() const = 0;
    // Reads up to `frameCount` frames from `position` into the buffer from
    // its start and sets its frame length to the frames read.
    virtual void read(std::int64_t position, PCMBuffer &buffer, std::uint32_t frameCount) = 0;
};

class PCMConverterEngine
{
public:
    virtual ~PCMConverterEngine() = default;
    virtual void convert(const PCMBuffer &input, PCMBuffer &output) = 0;
};

class FirstChannelDecoderEngine
{
public:
    virtual ~FirstChannelDecoderEngine() = default;
    virtual double sampleRate() const = 0;
    virtual int channelCount() const = 0;
    // Hands every decoded frame's first channel to `take`; throws WorkStopped
    // between two packets once `stop` is requested.
    virtual void decode(const std::function<void(std::span<const float>)> &take, std::stop_token stop) = 0;
};

// Makes the engines; each factory throws what the matching class's
// constructor documents.
class MediaBackend
{
public:
    virtual std::unique_ptr<VideoEncoderEngine> makeVideoEncoder(const VideoEncoder::Settings &settings) const = 0;
    virtual std::unique_ptr<VideoDecoderEngine> openVideo(Bytes fileBytes) const = 0;
    // Writes through `file`, a descriptor open for writing that outlives the engine.
    virtual std::unique_ptr<AACTrackWriterEngine> createAACTrack(int file, const AACTrackWriter::Format &format) const = 0;
    virtual std::unique_ptr<AudioDecoderEngine> openAudio(const std::filesystem::path &file,
                                                          AudioFormat output) const = 0;
    virtual std::unique_ptr<AudioDecoderEngine> openAudio(Bytes fileBytes, AudioFormat output) const = 0;
    virtual std::unique_ptr<AudioDecoderEngine> openAudio(std::shared_ptr<RandomAccessSource> source,
                                                          AudioFormat output) const = 0;
    virtual std::unique_ptr<PCMAudioFileEngine> openPCMAudioFile(const std::filesystem::path &path) const = 0;
    // Nothing when the resampler cannot convert between the two formats.
    virtual std::unique_ptr<PCMConverterEngine> makePCMConverter(const PCMFormat &input,
                                                                 const PCMFormat &output) const = 0;
    virtual std::unique_ptr<FirstChannelDecoderEngine> openFirstChannel(const std::filesystem::path &file) const = 0;
    // The length in seconds of an audio file; nothing when it cannot be opened
    // as audio or states no length.
    virtual std::optional<double> audioDuration(const std::filesystem::path &path) const = 0;
    // The same for a file read from `source` (one opened where it may be, read
    // through its descriptor alone).
    virtual std::optional<double> audioDuration(std::shared_ptr<RandomAccessSource> source) const = 0;

protected:
    ~MediaBackend() = default;
};

// The module's one export: a function that returns its backend, which lives
// as long as the process.
using MediaBackendEntry = const MediaBackend *(*)();
inline constexpr const char *mediaBackendEntryName = "lumoraMediaBackend";
