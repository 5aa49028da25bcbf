#pragma once

#include "Platform/Core/Bytes.h"
#include "Platform/Core/RandomAccessSource.h"
#include "Platform/Media/AudioOutput.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>

// Streams the first audio track of a file (anything FFmpeg demuxes: AAC in MPEG-4,
// MP3, WAV, ...) as interleaved float samples of one output format, decoding only
// as far as it is read. A file held in memory is read through FFmpeg's own I/O
// callbacks, so a decrypted file never needs a copy on disk.
// One decoder serves one thread at a time.
class AudioDecoderEngine;

class AudioDecoder
{
public:
    // Both throw AudioDecodeError with FFmpeg's description.
    AudioDecoder(const std::filesystem::path &file, AudioFormat output);
    AudioDecoder(Bytes fileBytes, AudioFormat output);
    // Reads `source` as it decodes, one piece at a time; what the source throws
    // on a read comes as AudioDecodeError with the source's text.
    AudioDecoder(std::shared_ptr<RandomAccessSource> source, AudioFormat output);
    ~AudioDecoder();
    AudioDecoder(const AudioDecoder &) = delete;
    AudioDecoder &operator=(const AudioDecoder &) = delete;

    // The track's length in seconds.
    double duration() const;
    AudioFormat outputFormat() const;

    // The next read starts at `seconds` from the track's start. Throws AudioDecodeError.
    void seek(double seconds);

    // Fills `samples` (whole frames) from the current position; fewer frames than
    // fit only at the end of the track. Returns the frames written.
    // Throws AudioDecodeError when the file turns out to be damaged.
    std::size_t read(std::span<float> samples);

private:
    std::unique_ptr<AudioDecoderEngine> d;
};
