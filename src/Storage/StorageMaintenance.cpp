#include "Storage/StorageMaintenance.h"

#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/Console.h"
#include "Platform/Core/ExceptionDescription.h"
#include "Platform/Core/FileTree.h"
#include "Platform/Core/QueuedCall.h"
#include "Security/AppPaths.h"
#include "Security/MediaFileNames.h"
#include "Storage/Database.h"
#include "Storage/FrameStore.h"

#include <QObject>
#include <QPointer>

#include <algorithm>
#include <atomic>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Hands `work` to the main thread; dropped when the object `guard` watches is
// gone by then. The guard is made on the main thread and only read there.
void handBack(QPointer<QObject> guard, std::function<void()> work)
{
    QueuedCall::postToApplication([guard = std::move(guard), work = std::move(work)] {
        if (guard)
            work();
    });
}

std::atomic<StorageMaintenance *> sharedMaintenance{nullptr};

// A conversion's leftover or one of its side files ("-journal", "-wal", "-shm").
bool isConversionLeftover(const std::string &name)
{
    for (const char *leftover : StorageMaintenance::conversionLeftovers)
        for (const char *suffix : {"", "-journal", "-wal", "-shm"})
            if (name == std::string(leftover) + suffix)
                return true;
    return false;
}

} // namespace

StorageMaintenance &StorageMaintenance::shared()
{
    // The store and the frame store are made first, so that they outlive this.
    static StorageMaintenance maintenance(
        Environment{AppPaths::dataRoot(), &Database::shared(), &FrameStore::shared()});
    // Published once, when it is made, for the shutdown to find.
    [[maybe_unused]] static const bool published = (sharedMaintenance.store(&maintenance), true);
    return maintenance;
}

StorageMaintenance *StorageMaintenance::sharedIfCreated()
{
    return sharedMaintenance.load();
}

bool StorageMaintenance::stop(std::chrono::steady_clock::time_point deadline)
{
    return m_queue.stopBy(deadline);
}

StorageMaintenance::StorageMaintenance(Environment environment) : m_environment(std::move(environment)) {}

StorageMaintenance::~StorageMaintenance() = default;

void StorageMaintenance::calculateDiskUsage(QObject *context, std::function<void(FileTree::Total)> done)
{
    QPointer<QObject> guard(context);
    m_queue.post([this, guard, done = std::move(done)] {
        const FileTree::Total usage = diskUsage(m_environment.dataRoot);
        handBack(guard, [done, usage] { done(usage); });
    });
}

void StorageMaintenance::deleteScreenRecordings(RecordingPurger::Date from, RecordingPurger::Date to,
                                                QObject *context, std::function<void(RecordingPurger::Removed)> done)
{
    QPointer<QObject> guard(context);
    m_queue.post([this, from, to, guard, done = std::move(done)] {
        const RecordingPurger::Removed removed = RecordingPurger::deleteScreenRecordings(
            from, to, *m_environment.database, *m_environment.frameStore, m_environment.dataRoot / "chunks");
        handBack(guard, [done, removed] { done(removed); });
    });
}

void StorageMaintenance::deleteAllData(QObject *context, std::function<void(AllDataDeletion)> done,
                                       std::function<void()> waitForWriters)
{
    QPointer<QObject> guard(context);
    m_queue.post([this, guard, done = std::move(done), waitForWriters = std::move(waitForWriters)] {
        AllDataDeletion deletion;
        try {
            if (waitForWriters)
                waitForWriters();
        } catch (...) {
            // Nothing was touched yet; the window is told, and the jobs it holds go on.
            deletion.failure = describeException(std::current_exception());
            Console::log("Storage", "Delete All stopped before it began: " + *deletion.failure);
            handBack(guard, [done, deletion] { done(deletion); });
            return;
        }
        deletion = deleteAllDataNow();
        handBack(guard, [done, deletion] { done(deletion); });
    });
}

FileTree::Total StorageMaintenance::diskUsage(const fs::path &root)
{
    return FileTree::totalFileBytes(root);
}

StorageMaintenance::AllDataDeletion StorageMaintenance::deleteAllDataNow()
{
    // Whether the rows are gone: a failure after that leaves the files to the
    // deletion's note, which only a finished removal forgets.
    bool rowsDeleted = false;
    try {
        return deleteAllDataNow(rowsDeleted);
    } catch (...) {
        const std::string reason = describeException(std::current_exception());
        AllDataDeletion stopped;
        if (rowsDeleted) {
            stopped.interruption = reason;
            Console::log("Storage", "Delete All did not delete all recorded data: it stopped after the store's rows "
                                    "went (" + reason + "); the next start removes the files it left");
        } else {
            stopped.failure = reason;
            Console::log("Storage", "Delete All stopped before the store's rows went: " + reason);
        }
        return stopped;
    }
}

StorageMaintenance::AllDataDeletion StorageMaintenance::deleteAllDataNow(bool &rowsDeleted)
{
    // The files go only once the store has let go of their rows: a store that
    // cannot commit keeps everything it held, and so do the folders.
    std::optional<std::string> note;
    if (m_environment.database) {
        Database::ContentDeletion deletion = m_environment.database->deleteAllContent();
        if (!deletion)
            return {std::move(deletion.failure)};
        note = std::move(deletion.note);
    }
    rowsDeleted = true;
    const fs::path &root = m_environment.dataRoot;
    // A root that cannot be opened keeps all its files: they stay noted.
    std::optional<ConfinedFolder> opened;
    try {
        opened = ConfinedFolder::openIfPresent(root);
    } catch (const ConfinedFileError &error) {
        Console::log("Storage", std::string("Delete All did not delete all recorded data: the store's rows went, but "
                                            "the media folders cannot be reached (") +
                                    error.what() + "); the next start removes their files");
        return {std::nullopt, {}, error.what()};
    }
    AllDataDeletion deleted;
    deleted.files = MediaFileNames::removeOwnFiles(root);
    const MediaFileNames::Tally &files = deleted.files;
    // What stayed of Lumora's is said first; the counts follow.
    const auto countOf = [](int count, const char *kind) {
        return std::to_string(count) + " " + kind + (count == 1 ? " file" : " files");
    };
    const std::string counted = "removed " + countOf(files.removed, "media") + " and left " +
                                countOf(files.othersLeft, "other") + " in the media folders";
    if (files.isPartial())
        Console::log("Storage", "Delete All did not delete all recorded data: " + MediaFileNames::describeLeft(files) +
                                    ", tried again at the next start; the store's rows went, and it " + counted);
    else
        Console::log("Storage", "Delete All deleted all recorded data: it " + counted);
    if (note && files.isFinished())
        m_environment.database->forgetDeletions(Database::NotedDeletion::Kind::everything, {*note});
    // Names in the root itself: only a plain file, and only while its name
    // still leads to the file listed; a link, a folder or a file that took the
    // name since stays, and so does what the system would not let go. Each is said.
    if (opened) {
        std::vector<std::string> kept;
        try {
            const ConfinedFolder::Listing listing = opened->list(std::size_t(1) << 16);
            for (const ConfinedEntry &entry : listing.entries) {
                if (!isConversionLeftover(entry.name))
                    continue;
                const MediaFileNames::Removal removal =
                    entry.type == ConfinedEntry::Type::file
                        ? MediaFileNames::removeListed(*opened, entry)
                        : MediaFileNames::Removal{MediaFileNames::Removal::Outcome::replaced, 0,
                                                  (root / entry.name).string() + " is not a plain file"};
                if (removal.outcome == MediaFileNames::Removal::Outcome::failed ||
                    removal.outcome == MediaFileNames::Removal::Outcome::replaced)
                    kept.push_back(removal.reason);
            }
            if (listing.isCut)
                kept.push_back(root.string() + " holds more entries than were read");
        } catch (const ConfinedFileError &error) {
            kept.push_back(error.what());
        }
        for (const std::string &reason : kept)
            Console::log("Storage", "Delete All left the conversion's leftovers: " + reason);
    }
    // Last, in the room the media gave back: on a disk that was full, the
    // copy the compaction writes now fits.
    if (m_environment.database)
        m_environment.database->compact();
    return deleted;
}
