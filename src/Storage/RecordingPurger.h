#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

class Database;
class FrameStore;

// Deletes the screen recordings of a time range: the frame and chunk rows in one
// transaction, then, only once that committed, their image and video files.
// Audio, transcripts, segments, applications and starred moments stay.
namespace RecordingPurger {

using Date = std::chrono::system_clock::time_point;

struct Removed
{
    int frames = 0;
    int chunks = 0;
    // The store's message when it could not delete the rows: nothing was removed.
    std::optional<std::string> failure;
};

// On the shared store, frame store and "chunks" folder of the data root.
Removed deleteScreenRecordings(Date from, Date to);

Removed deleteScreenRecordings(Date from, Date to, Database &database, const FrameStore &frameStore,
                               const std::filesystem::path &chunksDirectory);

} // namespace RecordingPurger
