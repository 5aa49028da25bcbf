#include "Storage/RecordingPurger.h"

#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/Console.h"
#include "Security/AppPaths.h"
#include "Security/MediaFileNames.h"
#include "Storage/Database.h"
#include "Storage/FrameStore.h"

#include <functional>

namespace RecordingPurger {
namespace {

using MediaFileNames::Folder;

// Removes the files of each path (plain and sealed) from the media folder
// `folder` of the data root `dataRoot`, reached from that root without
// following a link: a media or day folder that leads outside it loses nothing
// there. Only files of Lumora's names: a row naming anything else leaves it
// be. The paths whose files are all gone are handed to `finished`; the count
// of files that stayed is returned. A root that cannot be opened keeps every
// file in doubt, counted as one for each path.
int removeFiles(const std::filesystem::path &dataRoot, Folder folder, const std::vector<std::string> &paths,
                const std::function<void(const ConfinedFolder &, const std::string &)> &remove,
                std::vector<std::string> &finished)
{
    std::optional<ConfinedFolder> root;
    try {
        root = ConfinedFolder::openIfPresent(dataRoot);
    } catch (const ConfinedFileError &error) {
        int inDoubt = 0;
        for (const std::string &path : paths)
            inDoubt += MediaFileNames::isOwnFile(folder, path) ? 1 : 0;
        if (inDoubt > 0)
            Console::log("Storage", std::string("the deletion cannot reach its files: ") + error.what());
        return inDoubt;
    }
    int left = 0;
    for (const std::string &path : paths) {
        int stayed = 0;
        if (root && MediaFileNames::isOwnFile(folder, path)) {
            remove(*root, path);
            for (const std::string &file : {path, path + ".enc"})
                stayed += MediaFileNames::holdsPlainFile(*root, folder, file) ? 1 : 0;
        }
        if (stayed == 0)
            finished.push_back(path);
        left += stayed;
    }
    return left;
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
        return {0, 0, 0, purged.failure};
    // The plain chunk file is usually gone already; a missing file is no error here.
    std::vector<std::string> framesGone;
    std::vector<std::string> chunksGone;
    int left = removeFiles(
        frameStore.baseDirectory().parent_path(), Folder::frames, purged.framePaths,
        [&](const ConfinedFolder &, const std::string &path) { frameStore.deleteFrame(path); }, framesGone);
    left += removeFiles(
        chunksDirectory.parent_path(), Folder::chunks, purged.chunkPaths,
        [](const ConfinedFolder &root, const std::string &path) {
            MediaFileNames::removeOwnFile(root, Folder::chunks, path);
            MediaFileNames::removeOwnFile(root, Folder::chunks, path + ".enc");
        },
        chunksGone);
    database.forgetDeletions(Database::NotedDeletion::Kind::frame, framesGone);
    database.forgetDeletions(Database::NotedDeletion::Kind::chunk, chunksGone);
    if (left > 0)
        Console::log("Storage", "Delete Range could not remove " + std::to_string(left) +
                                    " of Lumora's files; the next start tries again");
    return {purged.frameCount, purged.chunkCount, left, std::nullopt};
}

} // namespace RecordingPurger
