#pragma once

#include "Platform/Media/VideoError.h"

#include <cstdint>
#include <string>

// The write failures of a live track, told without flooding the log: a full
// disk fails every buffer, many times a second. The first failure of a kind
// (its text) prints its line; the same failure again is only counted, and the
// count is printed when another kind comes or the track is finished.
//
// Threads: the track's writer queue only.
class TrackWriteFailures
{
public:
    // `line` starts each printed line, the failure's text follows.
    explicit TrackWriteFailures(std::string line);

    // Runs `write`, a write to the track; a VideoError it throws is recorded.
    template<typename Write>
    void attempt(Write &&write)
    {
        try {
            write();
        } catch (const VideoError &error) {
            record(error.what());
        }
    }
    void record(const std::string &failure);
    // The last failure again, for a write dropped because of it; nothing
    // before any failure.
    void repeat();
    // The track is closed: prints the count still untold, and the next track
    // starts afresh.
    void finish();

private:
    void printRepeats();

    std::string m_line;
    std::string m_kind; // the last failure's text; empty before any
    std::uint64_t m_repeats = 0; // of m_kind, since its line
};
