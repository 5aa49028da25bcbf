#pragma once

#include "Security/MediaFileNames.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

class Database;
class FrameStore;

// Removes what interrupted runs leave in the data root and nothing else would
// ever clean: temporary files of interrupted writes ("<name>.tmp-" and 12 hex
// digits), frame images that no frame row names (a kill between the file and its
// row), images of frames already packed into a chunk (a kill between the
// chunk's commit and the deletion of its frames' images) and plain audio tracks
// that no recording names (a kill between a track's creation and its row, or
// an interrupted import of an earlier version), chunks that no chunk row names
// (a kill between a chunk's file and its row), and the files of deletions an
// earlier run noted in the store and did not finish (a note stays until all
// of its files are gone, for the next start). Only plain files of the
// names Lumora writes there (MediaFileNames) go; a recording's files are found
// by their day folders and name below this data root. Every walk and removal
// starts from the data root and never follows a link: a media or day folder
// that is one keeps what lies behind it, untouched. Blocking: run it off the
// main thread. Frame and audio files are judged only while the store can answer.
namespace LeftoverSweep {

using Date = std::chrono::system_clock::time_point;

struct Counts
{
    int temporaryFiles = 0;
    int unnamedFrames = 0;
    int packedFrameImages = 0;
    int unownedAudio = 0;
    int unnamedChunks = 0;
    // What the deletions an earlier run noted took and left: a note whose
    // files stayed, or whose folders could not be looked into, stays.
    MediaFileNames::Tally notedDeletions;
    // Folders the routine passes could not look into ("<path> <why>"), each
    // once: what they hold is left for the next start.
    std::vector<std::string> unreadFolders;
};

// At launch: all four kinds below the data root, of files last written before
// `launchedAt` (what this process writes is younger). Prints one line with the counts.
Counts sweepAtLaunch(const std::filesystem::path &dataRoot, Database &database, const FrameStore &frameStore,
                     Date launchedAt);

// The images of frames already packed into a chunk; how many frames lost theirs.
int removePackedFrameImages(Database &database, const FrameStore &frameStore);

} // namespace LeftoverSweep
