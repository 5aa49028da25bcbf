#pragma once

#include "Platform/Core/FileTree.h"
#include "Platform/Core/SerialQueue.h"
#include "Security/MediaFileNames.h"
#include "Storage/RecordingPurger.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

class Database;
class FrameStore;
class QObject;

// The long operations on everything recorded: measuring the data root, deleting
// the screen recordings of a time range and deleting all recorded data. Each
// runs on the maintenance's own thread, one after another in the order asked,
// and hands its result back on the main thread to `context`, unless that object
// is gone by then. So the window that asks never waits, a measurement asked
// after a deletion sees what the deletion left, and of two measurements the later
// one is stored last.
//
// Threads: the operations are asked on the main thread; the destructor finishes
// what was asked, then joins.
class StorageMaintenance
{
public:
    struct Environment
    {
        std::filesystem::path dataRoot;
        Database *database = nullptr;
        const FrameStore *frameStore = nullptr;
    };

    // The folders of recorded media, emptied of Lumora's files by a full deletion.
    static constexpr const char *mediaFolders[] = {"frames", "chunks", "audio"};
    // What a conversion of a plain installation leaves in the data root.
    static constexpr const char *conversionLeftovers[] = {"db.sqlite.backup", "db_encrypted.sqlite"};

    // On the shared store and frame store of the data root.
    static StorageMaintenance &shared();
    // The shared maintenance when it has been made, else nothing.
    static StorageMaintenance *sharedIfCreated();
    explicit StorageMaintenance(Environment environment);
    ~StorageMaintenance();
    StorageMaintenance(const StorageMaintenance &) = delete;
    StorageMaintenance &operator=(const StorageMaintenance &) = delete;

    // What a full deletion did.
    struct AllDataDeletion
    {
        // The store's message when it could not delete its rows: then nothing
        // was removed, neither rows nor files.
        std::optional<std::string> failure;
        // What the removal of the media folders' files took and left: the
        // deletion stays noted, and the next start tries again, while any
        // of Lumora's files stayed or any folder could not be looked into.
        MediaFileNames::Tally files;
        // Why the removal of the files stopped before its end, after the rows
        // had gone: what it left stays noted for the next start.
        std::optional<std::string> interruption;
    };

    void calculateDiskUsage(QObject *context, std::function<void(FileTree::Total usage)> done);
    void deleteScreenRecordings(RecordingPurger::Date from, RecordingPurger::Date to, QObject *context,
                                std::function<void(RecordingPurger::Removed)> done);
    // `waitForWriters`, when given, runs first on the maintenance thread and
    // returns once nothing writes into the media folders any more (a stopped
    // recording still being sealed), so that nothing lands in them after they
    // were emptied.
    void deleteAllData(QObject *context, std::function<void(AllDataDeletion)> done,
                       std::function<void()> waitForWriters = {});

    // The quit's step before the store closes: what was asked runs to its end,
    // then the thread ends. Whether that was by `deadline`.
    bool stop(std::chrono::steady_clock::time_point deadline);

    // The logical size of every file below `root`, at any depth, hidden ones
    // included; folders and links add nothing. Partial, and saying so, when a
    // folder (the root among them) cannot be read. Blocking.
    static FileTree::Total diskUsage(const std::filesystem::path &root);

    // Empties the store (contacts stay), then, only once that has committed,
    // removes Lumora's own files from the media folders (MediaFileNames; the
    // folders stay) and the conversion's leftovers with their side files, and
    // compacts the store in the space they freed. Everything else in the data
    // root stays. The log says first whether all of Lumora's files went, and
    // when not, which stayed or could not be looked at and which folders could
    // not be looked into, each with why; then how many other files the media
    // folders still hold. The deletion's note is forgotten only
    // once none of Lumora's stayed and every folder was read. A store
    // that cannot commit stops it before any file is touched. A failure that
    // ends it early (memory that could not be had) is said, never thrown.
    // Blocking; failures of single file steps are skipped.
    AllDataDeletion deleteAllDataNow();

private:
    // The deletion itself; `rowsDeleted` is set once the store's rows are gone.
    AllDataDeletion deleteAllDataNow(bool &rowsDeleted);

    Environment m_environment;
    // Declared last: joined before the environment goes.
    SerialQueue m_queue;
};
