#include "Storage/RecordingPurger.h"

#include "Platform/Core/ConfinedFolder.h"
#include "Security/AppPaths.h"
#include "Security/MediaFileNames.h"
#include "Storage/Database.h"
#include "Storage/FrameStore.h"

namespace RecordingPurger {

Removed deleteScreenRecordings(Date from, Date to)
{
    return deleteScreenRecordings(from, to, Database::shared(), FrameStore::shared(), AppPaths::dataRoot() / "chunks");
}

Removed deleteScreenRecordings(Date from, Date to, Database &database, const FrameStore &frameStore,
                               const std::filesystem::path &chunksDirectory)
{
    using MediaFileNames::Folder;
    const Database::PurgeResult purged = database.purgeScreenRecordingRows(from, to);
    // Only files of Lumora's names: a row naming anything else leaves it be.
    if (purged.failure)
        return {0, 0, purged.failure};
    for (const std::string &path : purged.framePaths)
        if (MediaFileNames::isOwnFile(Folder::frames, path))
            frameStore.deleteFrame(path);
    // Reached from the data root without following a link: a chunks or day
    // folder that leads outside the root loses nothing there. The plain file
    // is usually gone already; a missing file is no error here.
    std::optional<ConfinedFolder> root;
    try {
        root = ConfinedFolder::openIfPresent(chunksDirectory.parent_path());
    } catch (const ConfinedFileError &) {
    }
    for (const std::string &path : purged.chunkPaths) {
        if (!root)
            break;
        MediaFileNames::removeOwnFile(*root, Folder::chunks, path);
        MediaFileNames::removeOwnFile(*root, Folder::chunks, path + ".enc");
    }
    database.forgetDeletions(Database::NotedDeletion::Kind::frame, purged.framePaths);
    database.forgetDeletions(Database::NotedDeletion::Kind::chunk, purged.chunkPaths);
    return {purged.frameCount, purged.chunkCount, std::nullopt};
}

} // namespace RecordingPurger
