#pragma once

#include "Platform/Media/AudioFileError.h"
#include "Platform/Media/PCMBuffer.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

// An audio file opened for reading through FFmpeg's demuxers and decoders.
// It states its rate, channel count and length in frames as the container
// gives them, with the encoder's priming samples left out, and reads its
// frames as 32-bit float, non-interleaved samples from a frame position that
// is exact to the sample. Consecutive reads continue where the last one
// ended without seeking. One object is used by one thread at a time.
class PCMAudioFileEngine;

class PCMAudioFile
{
public:
    // Throws AudioFileError when the file cannot be opened or holds no
    // decodable audio.
    explicit PCMAudioFile(const std::filesystem::path &path);
    ~PCMAudioFile();
    PCMAudioFile(const PCMAudioFile &) = delete;
    PCMAudioFile &operator=(const PCMAudioFile &) = delete;

    // The rate and channel count of the stored audio; the processing format
    // (what reads deliver) has the same rate and channels.
    const PCMFormat &fileFormat() const { return m_format; }
    const PCMFormat &processingFormat() const { return m_format; }
    std::int64_t length() const { return m_length; }

    // The next frame a read delivers. Positions past the end make reads
    // deliver nothing; negative positions count as 0.
    std::int64_t framePosition() const { return m_position; }
    void setFramePosition(std::int64_t position);

    // Reads up to `frameCount` frames (at most the buffer's capacity) into the
    // buffer from its start and sets its frame length to the frames read,
    // fewer only at the end of the file. The buffer must be in the processing
    // format. Throws AudioFileError on a decoding failure.
    void read(PCMBuffer &buffer, std::uint32_t frameCount);

private:
    std::unique_ptr<PCMAudioFileEngine> m_engine;
    PCMFormat m_format;
    std::int64_t m_length = 0;
    std::int64_t m_position = 0;
};
