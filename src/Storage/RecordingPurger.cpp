#include "Storage/RecordingPurger.h"

#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/Console.h"
#include "Security/AppPaths.h"
#include "Security/MediaFileNames.h"
#include "Storage/Database.h"
#include "Storage/FrameStore.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace RecordingPurger {
namespace {

using MediaFileNames::Folder;

// Removes the file of each path (by both names, plain and sealed, counted once) from the media folder
// `folder` of the data root `dataRoot`, reached from that root without
// following a link: a media or day folder that leads outside it loses nothing
// there. Only files of Lumora's names: a row naming anything else leaves it
// be. The paths whose files are all gone are handed to `finished`, and every
// answer is counted in `tally`. A root that cannot be opened keeps every
// file, and is named.
void removeFiles(const std::filesystem::path &dataRoot, Folder folder, const std::vector<std::string> &paths,
                 std::vector<std::string> &finished, MediaFileNames::Tally &tally)
{
    std::optional<ConfinedFolder> root;
    try {
        root = ConfinedFolder::openIfPresent(dataRoot);
    } catch (const ConfinedFileError &error) {
        // What the root holds is unknown: the root is named, not files that may not be there.
        if (std::any_of(paths.begin(), paths.end(),
                        [folder](const std::string &path) { return MediaFileNames::isOwnFile(folder, path); }))
            tally.addUnreadFolder(error.what());
        return;
    }
    for (const std::string &path : paths) {
        MediaFileNames::Tally files;
        if (root)
            files = MediaFileNames::removeRecordedFile(*root, folder, path, MediaFileNames::Names::ownOnly);
        if (files.isFinished())
            finished.push_back(path);
        tally += files;
    }
}

} // namespace

Removed deleteScreenRecordings(Date from, Date to)
{
    return deleteScreenRecordings(from, to, Database::shared(), FrameStore::shared(), AppPaths::dataRoot() / "chunks");
}

Removed deleteScreenRecordings(Date from, Date to, Database &database, const FrameStore &frameStore,
                               const std::filesystem::path &chunksDirectory)
{
    const Database::PurgeResult purged = database.purgeScreenRecordingRows(from, to);
    if (purged.failure)
        return {0, 0, {}, purged.failure};
    // The plain chunk file is usually gone already; a missing file is no error here.
    std::vector<std::string> framesGone;
    std::vector<std::string> chunksGone;
    MediaFileNames::Tally files;
    removeFiles(frameStore.baseDirectory().parent_path(), Folder::frames, purged.framePaths, framesGone, files);
    removeFiles(chunksDirectory.parent_path(), Folder::chunks, purged.chunkPaths, chunksGone, files);
    database.forgetDeletions(Database::NotedDeletion::Kind::frame, framesGone);
    database.forgetDeletions(Database::NotedDeletion::Kind::chunk, chunksGone);
    const std::string what = std::to_string(purged.frameCount) + " frames and " + std::to_string(purged.chunkCount) +
                             " video chunks";
    if (files.isPartial())
        Console::log("Storage", "Delete Range deleted the rows of " + what + " but not all their files: " +
                                    MediaFileNames::describeLeft(files) + "; the next start tries again");
    return {purged.frameCount, purged.chunkCount, std::move(files), std::nullopt};
}

} // namespace RecordingPurger
