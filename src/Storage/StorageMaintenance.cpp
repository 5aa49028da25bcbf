#include "Storage/StorageMaintenance.h"

#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/Console.h"
#include "Platform/Core/FileTree.h"
#include "Platform/Core/QueuedCall.h"
#include "Security/AppPaths.h"
#include "Security/MediaFileNames.h"
#include "Storage/Database.h"
#include "Storage/FrameStore.h"

#include <QObject>
#include <QPointer>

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

void StorageMaintenance::calculateDiskUsage(QObject *context, std::function<void(std::int64_t)> done)
{
    QPointer<QObject> guard(context);
    m_queue.post([this, guard, done = std::move(done)] {
        const std::int64_t bytes = diskUsage(m_environment.dataRoot);
        handBack(guard, [done, bytes] { done(bytes); });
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
        if (waitForWriters)
            waitForWriters();
        const AllDataDeletion deletion = deleteAllDataNow();
        handBack(guard, [done, deletion] { done(deletion); });
    });
}

std::int64_t StorageMaintenance::diskUsage(const fs::path &root)
{
    return FileTree::totalFileBytes(root);
}

StorageMaintenance::AllDataDeletion StorageMaintenance::deleteAllDataNow()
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
    const fs::path &root = m_environment.dataRoot;
    const MediaFileNames::Removal removal = MediaFileNames::removeOwnFiles(root);
    Console::log("Storage", "Delete All removed " + std::to_string(removal.removed) + " media files and left " +
                                std::to_string(removal.left) + " other files in the media folders");
    if (note)
        m_environment.database->forgetDeletions(Database::NotedDeletion::Kind::everything, {*note});
    // Names in the root itself, each removed as the entry it is (a link
    // itself, never what it leads to).
    try {
        const ConfinedFolder folder(root);
        for (const char *name : conversionLeftovers)
            for (const char *suffix : {"", "-journal", "-wal", "-shm"})
                try {
                    folder.remove(std::string(name) + suffix);
                } catch (const ConfinedFileError &) {
                }
    } catch (const ConfinedFileError &) {
    }
    // Last, in the room the media gave back: on a disk that was full, the
    // copy the compaction writes now fits.
    if (m_environment.database)
        m_environment.database->compact();
    return {std::nullopt, removal.left};
}
