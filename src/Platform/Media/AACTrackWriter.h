#pragma once

#include "Platform/Core/FileDescriptor.h"
#include "Platform/Media/PCMBuffer.h"

#include <filesystem>
#include <memory>

// An AAC track in fragmented MPEG-4 (".m4a"): an empty index up front and a
// fragment about every second, so a track cut off by a killed process still
// decodes up to its last fragment. Buffers of another rate or channel count
// than the track's are converted to it. Not thread-safe: one writer at a time.
//
// A file that stops taking writes (a full disk) interrupts the track: the
// file is cut back to its last whole fragment, a valid track up to there, and
// the audio not yet in it is lost. resume() then writes on after it.
class AACTrackWriterEngine;

class AACTrackWriter
{
public:
    struct Format
    {
        int sampleRate = 48000;
        int channels = 2;
    };

    // Creates (replaces) the file and writes it through the descriptor it was
    // opened as. Throws VideoError when the file or the encoder cannot be set up.
    AACTrackWriter(const std::filesystem::path &path, const Format &format);
    // Writes into `file`, a new empty file its caller created and opened for
    // writing (`path` names it only in messages): the track is reached through
    // that descriptor alone, written, cut back and written on, never by a path
    // on which a link could be put.
    AACTrackWriter(FileDescriptor file, const std::filesystem::path &path, const Format &format);
    // Closes the track when close() was not called (errors are swallowed).
    ~AACTrackWriter();
    AACTrackWriter(const AACTrackWriter &) = delete;
    AACTrackWriter &operator=(const AACTrackWriter &) = delete;

    const Format &format() const { return m_format; }
    const std::filesystem::path &path() const { return m_path; }
    // Seconds of audio written so far, at the track's rate.
    double duration() const;

    // Throws VideoError when encoding or writing fails; the track stays open,
    // and is interrupted when the file failed the write. An interrupted track
    // takes no writes (they throw) until it is resumed.
    void write(const PCMBuffer &buffer);
    // Writes silence until the track holds `seconds` of audio (nothing when it
    // holds that much already): a gap in the input keeps its length.
    void writeSilenceUntil(double seconds);
    // Writes what was encoded so far to the file as a fragment; throws (and
    // interrupts) as write() does.
    void flush();
    // Encodes what is left and finishes the file; later writes are ignored.
    void close();
    bool isClosed() const;

    bool isInterrupted() const;
    // Goes on writing after the file's last whole fragment, from the length
    // the track had there (duration()). Throws VideoError when the file cannot
    // be opened again; whether it takes writes shows at the next fragment.
    void resume();

private:
    std::filesystem::path m_path;
    Format m_format;
    FileDescriptor m_file; // outlives the engine that writes through it
    std::unique_ptr<AACTrackWriterEngine> m_engine;
};
