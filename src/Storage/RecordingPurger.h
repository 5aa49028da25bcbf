#pragma once

#include "Security/MediaFileNames.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

class Database;
class FrameStore;

// Deletes the screen recordings of a time range: the frame and chunk rows in one
// transaction, then, only once that committed, their image and video files.
// The deletion of a file stays noted in the store until the file is gone.
// Audio, transcripts, segments, applications and starred moments stay.
namespace RecordingPurger {

using Date = std::chrono::system_clock::time_point;

struct Removed
{
    int frames = 0;
    int chunks = 0;
    // What the removal of the deleted rows' files took and left: Lumora's
    // files that stayed remain noted, and the next start tries again.
    MediaFileNames::Tally files;
    // The store's message when it could not delete the rows: nothing was removed.
    std::optional<std::string> failure;
};

// On the shared store, frame store and "chunks" folder of the data root.
Removed deleteScreenRecordings(Date from, Date to);

Removed deleteScreenRecordings(Date from, Date to, Database &database, const FrameStore &frameStore,
                               const std::filesystem::path &chunksDirectory);

} // namespace RecordingPurger
