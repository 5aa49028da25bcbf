#pragma once

#include "Platform/PCMBuffer.h"

#include <filesystem>
#include <memory>

// An AAC track in fragmented MPEG-4 (".m4a"): an empty index up front and a
// fragment about every second, so a track cut off by a killed process still
// decodes up to its last fragment. Buffers of another rate or channel count
// than the track's are converted to it. Not thread-safe: one writer at a time.
class AACTrackWriterEngine;

class AACTrackWriter
{
public:
    struct Format
    {
        int sampleRate = 48000;
        int channels = 2;
    };

    // Creates (replaces) the file. Throws VideoError when the file or the
    // encoder cannot be set up.
    AACTrackWriter(const std::filesystem::path &path, const Format &format);
    // Closes the track when close() was not called (errors are swallowed).
    ~AACTrackWriter();
    AACTrackWriter(const AACTrackWriter &) = delete;
    AACTrackWriter &operator=(const AACTrackWriter &) = delete;

    const Format &format() const { return m_format; }
    const std::filesystem::path &path() const { return m_path; }
    // Seconds of audio written so far, at the track's rate.
    double duration() const;

    // Throws VideoError when encoding or writing fails; the track stays open.
    void write(const PCMBuffer &buffer);
    // Writes silence until the track holds `seconds` of audio (nothing when it
    // holds that much already): a gap in the input keeps its length.
    void writeSilenceUntil(double seconds);
    // Encodes what is left and finishes the file; later writes are ignored.
    void close();
    bool isClosed() const;

private:
    std::filesystem::path m_path;
    Format m_format;
    std::unique_ptr<AACTrackWriterEngine> m_engine;
};
