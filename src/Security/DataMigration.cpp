#include "Security/DataMigration.h"

#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/Console.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Core/UserDefaults.h"
#include "Security/AppPaths.h"
#include "Security/DatabaseKey.h"
#include "Security/EncryptionKeyManager.h"
#include "Security/FileEncryptor.h"
#include "Security/MediaFileNames.h"
#include "Security/StoreFileSystem.h"

#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <sqlite3.h>
#include <thread>
#include <vector>

namespace {

struct ConnectionCloser
{
    void operator()(sqlite3 *connection) const { sqlite3_close(connection); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

struct StatementFinalizer
{
    void operator()(sqlite3_stmt *statement) const { sqlite3_finalize(statement); }
};
using PreparedStatement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// A connection through the store's file system, which opens the file and
// its side files only as files of their own alone, never through a link.
Connection open(const std::filesystem::path &path, int flags)
{
    sqlite3 *raw = nullptr;
    const int result = sqlite3_open_v2(StoreFileSystem::pathToOpen(path).c_str(), &raw, flags | SQLITE_OPEN_NOFOLLOW,
                                       StoreFileSystem::name());
    Connection connection(raw);
    if (result != SQLITE_OK)
        connection.reset();
    return connection;
}

// The number of entries in the schema of the connection's main database.
std::optional<long long> schemaSize(sqlite3 *connection)
{
    sqlite3_stmt *raw = nullptr;
    sqlite3_prepare_v2(connection, "SELECT count(*) FROM sqlite_master", -1, &raw, nullptr);
    PreparedStatement count(raw);
    if (!count || sqlite3_step(count.get()) != SQLITE_ROW)
        return std::nullopt;
    return sqlite3_column_int64(count.get(), 0);
}

// Whether the sealed store at `path` opens with `key`, passes SQLite's check
// and holds a schema of `expectedSchema` entries.
bool isIntactSealedStore(const std::filesystem::path &path, const Crypto::Key &key, long long expectedSchema)
{
    Connection sealed = open(path, SQLITE_OPEN_READONLY);
    if (!sealed || !DatabaseKey::apply(sealed.get(), key))
        return false;
    sqlite3_stmt *raw = nullptr;
    sqlite3_prepare_v2(sealed.get(), "PRAGMA quick_check", -1, &raw, nullptr);
    PreparedStatement check(raw);
    if (!check || sqlite3_step(check.get()) != SQLITE_ROW)
        return false;
    const unsigned char *verdict = sqlite3_column_text(check.get(), 0);
    if (!verdict || std::string(reinterpret_cast<const char *>(verdict)) != "ok")
        return false;
    return schemaSize(sealed.get()) == expectedSchema;
}

} // namespace

DataMigration &DataMigration::shared()
{
    static DataMigration migration(AppPaths::dataRoot(), UserDefaults::standard(), EncryptionKeyManager::shared(),
                                   FileEncryptor::shared());
    return migration;
}

DataMigration::DataMigration(std::filesystem::path dataRoot, UserDefaults &defaults, EncryptionKeyManager &keys,
                             FileEncryptor &encryptor)
    : m_dataRoot(std::move(dataRoot)), m_defaults(defaults), m_keys(keys), m_encryptor(encryptor)
{
}

bool DataMigration::isCompleted() const
{
    return m_defaults.integer(migrationKey, 0) >= migrationVersion;
}

void DataMigration::migrateDatabaseFirst()
{
    if (isCompleted() || m_databaseStepDone)
        return;
    runDatabaseStep();
}

void DataMigration::runDatabaseStep()
{
    const int failuresBefore = m_failures;
    migrateDatabaseIfNeeded();
    m_databaseStepDone = true;
    m_databaseStepFailed = m_failures != failuresBefore;
}

void DataMigration::migrateIfNeeded()
{
    if (isCompleted()) {
        Console::print("DataMigration: Already migrated to version " + std::to_string(migrationVersion));
        return;
    }
    Console::print("DataMigration: Starting migration to version " + std::to_string(migrationVersion) + "...");
    migrateAllData();
    // A store left plain would stay closed for good once the marker is set:
    // the conversion runs again at the next start, the plain store kept till
    // then, as it does after a folder it could not look into. A media file
    // that failed is not tried at every start.
    if (m_databaseStepFailed) {
        Console::print("DataMigration: The database was not converted; the conversion runs again at the next start");
        return;
    }
    // Plain files may lie where a look failed: once the marker is set, they
    // would stay plain for good.
    if (m_unreadPlaces > 0) {
        Console::print("DataMigration: " + std::to_string(m_unreadPlaces) +
                       (m_unreadPlaces == 1 ? " place" : " places") +
                       " could not be looked at; the migration runs again at the next start");
        return;
    }
    m_defaults.set(migrationKey, migrationVersion);
    m_defaults.sync();
    if (m_failures == 0)
        Console::print("DataMigration: Migration completed");
}

void DataMigration::migrateAllData()
{
    const auto start = std::chrono::steady_clock::now();
    if (!m_databaseStepDone)
        runDatabaseStep();
    using MediaFileNames::Folder;
    migrateFolder(Folder::frames, "DataMigration: No frames directory to migrate", {{"jpg", "frames"}});
    migrateFolder(Folder::chunks, "DataMigration: No chunks directory to migrate", {{"mp4", "chunks"}});
    migrateFolder(Folder::audio, "DataMigration: No audio directory to migrate",
                  {{"m4a", "m4a audio"}, {"wav", "wav audio"}});
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", elapsed);
    if (m_failures == 0)
        Console::print(std::string("DataMigration: All migrations completed in ") + seconds + "s");
    else
        Console::print("DataMigration: Migrations ended in " + std::string(seconds) + "s with " +
                       std::to_string(m_failures) + (m_failures == 1 ? " failure" : " failures") +
                       "; what failed stays as it was");
}

void DataMigration::fail(const std::string &line)
{
    Console::print(line);
    ++m_failures;
}

void DataMigration::unread(const std::string &place)
{
    fail("DataMigration: A place could not be looked at (" + place + "); what lies there is migrated at the next start");
    ++m_unreadPlaces;
}

void DataMigration::migrateDatabaseIfNeeded()
{
    const std::filesystem::path database = m_dataRoot / "db.sqlite";
    const std::filesystem::path backupPath = m_dataRoot / "db.sqlite.backup";
    const std::filesystem::path target = m_dataRoot / "db_encrypted.sqlite";

    // Only the store's own file is converted, and its copy is read through
    // the one descriptor opened here: never what a link leads to, nor a
    // second name of a user's file, even one put in the store's place later.
    std::optional<ConfinedFolder> root;
    std::optional<ConfinedFile> plainStore;
    try {
        root = ConfinedFolder::openIfPresent(m_dataRoot);
        if (root)
            plainStore = root->openOwnFileIfPresent(database.filename(), std::numeric_limits<std::uint64_t>::max());
    } catch (const ConfinedFileError &error) {
        fail("DataMigration: " + error.reason() + "; it stays as it is");
        return;
    }
    if (!plainStore) {
        Console::print("DataMigration: No existing database to migrate");
        return;
    }
    {
        Connection probe = open(database, SQLITE_OPEN_READONLY);
        if (!probe) {
            fail("DataMigration: Could not open database for testing");
            return;
        }
        sqlite3_stmt *raw = nullptr;
        const int prepared = sqlite3_prepare_v2(probe.get(), "SELECT count(*) FROM sqlite_master", -1, &raw, nullptr);
        PreparedStatement statement(raw);
        // Only a file that is no plain database was converted already; one
        // that cannot be read now (a side file refused, say) is tried again.
        if ((prepared & 0xff) == SQLITE_NOTADB) {
            Console::print("DataMigration: Database already encrypted");
            return;
        }
        if (prepared != SQLITE_OK) {
            fail(std::string("DataMigration: Could not read database: ") + sqlite3_errmsg(probe.get()));
            return;
        }
    }

    // Without the installation key there is nothing to key the new file with.
    const std::optional<Crypto::Key> key = m_keys.getKey();
    if (!key) {
        fail("DataMigration: Failed to create encrypted database");
        return;
    }

    Console::print("DataMigration: Migrating database to encrypted format...");
    // A copy of the plain store while the conversion runs, readable by its owner
    // only; it goes as soon as the sealed store has replaced the plain one, or
    // when the conversion fails with the plain store untouched.
    TemporaryFile backup;
    try {
        DurableFileWriter copy(backupPath, 0600);
        constexpr std::uint64_t pieceSize = std::uint64_t(1) << 20;
        for (std::uint64_t offset = 0;;) {
            const std::string piece = plainStore->readUpTo(offset, pieceSize);
            if (piece.empty())
                break;
            copy.write(reinterpret_cast<const std::uint8_t *>(piece.data()), piece.size());
            offset += piece.size();
        }
        copy.commit();
        backup = TemporaryFile(backupPath);
    } catch (const std::runtime_error &error) {
        fail(std::string("DataMigration: Failed to create backup: ") + error.what());
        return;
    }

    Connection source = open(database, SQLITE_OPEN_READWRITE);
    if (!source) {
        fail("DataMigration: Failed to open source database");
        return;
    }
    // Created here, private and anew (never through a link), so that the sealed
    // store and the journals SQLite gives the same mode are private too; what
    // an earlier try left at its name goes first.
    TemporaryFile sealed;
    try {
        const FileDescriptor created = root->replaceFile(target.filename(), 0600);
        sealed = TemporaryFile(target);
    } catch (const std::exception &error) {
        fail(std::string("DataMigration: Failed to create encrypted database: ") + error.what());
        return;
    }
    Connection encrypted = open(target, SQLITE_OPEN_READWRITE);
    if (!encrypted) {
        fail("DataMigration: Failed to create encrypted database");
        return;
    }

    const std::string rawKey = DatabaseKey::rawKey(*key);
    DatabaseKey::apply(encrypted.get(), *key);

    // The target's path and the key are bound, so any path converts, quotes included.
    {
        sqlite3_stmt *raw = nullptr;
        sqlite3_prepare_v2(source.get(), "ATTACH DATABASE ? AS encrypted KEY ?", -1, &raw, nullptr);
        PreparedStatement attach(raw);
        bool attached = false;
        if (attach) {
            const std::string targetPath = StoreFileSystem::pathToOpen(target).string();
            sqlite3_bind_text(attach.get(), 1, targetPath.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(attach.get(), 2, rawKey.c_str(), -1, SQLITE_TRANSIENT);
            attached = sqlite3_step(attach.get()) == SQLITE_DONE;
        }
        if (!attached) {
            fail("DataMigration: Failed to attach encrypted database");
            return;
        }
    }
    if (sqlite3_exec(source.get(), "SELECT sqlcipher_export('encrypted')", nullptr, nullptr, nullptr) != SQLITE_OK) {
        fail("DataMigration: Failed to export database");
        return;
    }
    sqlite3_exec(source.get(), "DETACH DATABASE encrypted", nullptr, nullptr, nullptr);
    const std::optional<long long> plainSchema = schemaSize(source.get());
    source.reset();
    encrypted.reset();

    // The sealed store must open with the key and hold what the plain one held
    // before it replaces it.
    if (!plainSchema || !isIntactSealedStore(target, *key, *plainSchema)) {
        fail("DataMigration: The encrypted database could not be verified; the plain one stays");
        return;
    }

    // The plain database's side files belong to the old file; they must not be
    // replayed into the encrypted one: one that stays keeps the plain store.
    try {
        for (const char *suffix : {"-wal", "-shm"})
            root->remove(database.filename().string() + suffix);
        root->rename(target.filename(), database.filename());
    } catch (const ConfinedFileError &error) {
        fail(std::string("DataMigration: Failed to replace database: ") + error.what());
        return;
    }
    sealed.release();
    Console::print("DataMigration: Database migration completed");
}

void DataMigration::migrateFolder(MediaFileNames::Folder folder, const char *missingMessage,
                                  std::initializer_list<std::pair<const char *, const char *>> passes)
{
    // The folder itself, never what a link in its place leads to.
    std::optional<ConfinedFolder> root;
    std::optional<ConfinedFolder> media;
    try {
        root = ConfinedFolder::openIfPresent(m_dataRoot);
        if (root)
            media = root->folderIfPresent(MediaFileNames::folderName(folder));
    } catch (const ConfinedFileError &error) {
        // A folder that could not be looked at may hold plain files: they are
        // sealed at the next start. What is no folder (a link) stays as it is.
        if (error.isFailedLook())
            unread(error.what());
        else
            Console::print("DataMigration: " + error.reason() + "; it stays as it is");
        return;
    }
    if (!media) {
        Console::print(missingMessage);
        return;
    }
    for (const auto &[extension, description] : passes)
        migrateFilesInDirectory(folder, *root, *media, extension, description);
}

namespace {

namespace fs = std::filesystem;

// The plain files of one day folder that are to be sealed.
struct DayFolderFiles
{
    fs::path day; // from the media folder
    std::vector<std::string> names;
};

// The plain files of Lumora's names ending in `extension` that have no sealed
// twin (nor anything else at its name), in the day folders of the media folder
// `kind` below `root`, in the order the walk meets them. `unread` receives the
// folders and names that could not be looked at ("<path> <why>"): what lies
// there is unknown, plain files perhaps among it.
std::vector<DayFolderFiles> plainFilesToSeal(const ConfinedFolder &root, MediaFileNames::Folder kind,
                                             const std::string &extension, std::vector<std::string> &unread)
{
    std::vector<DayFolderFiles> collected;
    unread = MediaFileNames::forEachOwnFile(root, kind, [&](const MediaFileNames::FoundFile &file) {
        const std::string &name = file.entry.name;
        if (!name.ends_with(extension) || !MediaFileNames::isRecordedName(kind, name))
            return;
        try {
            if (file.dayFolder.entry(name + ".enc"))
                return;
        } catch (const ConfinedFileError &error) {
            // A link in the twin's way is no twin to seal beside; a twin that
            // could not be looked at leaves the file for the next start.
            if (error.isFailedLook())
                unread.push_back(error.what());
            return;
        }
        const fs::path day = fs::path(file.relative).parent_path();
        if (collected.empty() || collected.back().day != day)
            collected.push_back({day, {}});
        collected.back().names.push_back(name);
    });
    return collected;
}

} // namespace

void DataMigration::migrateFilesInDirectory(MediaFileNames::Folder folder, const ConfinedFolder &root,
                                            const ConfinedFolder &media, const std::string &fileExtension,
                                            const std::string &description)
{
    std::vector<std::string> unreadPlaces;
    const std::vector<DayFolderFiles> collected = plainFilesToSeal(root, folder, "." + fileExtension, unreadPlaces);
    for (const std::string &place : unreadPlaces)
        unread(place);
    std::size_t count = 0;
    for (const DayFolderFiles &files : collected)
        count += files.names.size();
    if (count == 0) {
        Console::print("DataMigration: No " + description + " files to migrate");
        return;
    }
    Console::print("DataMigration: Migrating " + std::to_string(count) + " " + description + " files...");
    int migrated = 0;
    int errors = 0;
    const auto failed = [&](const std::string &name, const std::string &reason) {
        fail("DataMigration: Failed to migrate " + name + ": " + reason);
        ++errors;
    };
    for (const DayFolderFiles &files : collected) {
        // Each day folder is reached again from the media folder's descriptor,
        // never through a link put in its way since it was listed.
        std::optional<ConfinedFolder> day;
        std::string refusal;
        try {
            day = media.folderIfPresent(files.day);
            if (!day)
                refusal = (media.path() / files.day).string() + " is missing";
        } catch (const ConfinedFileError &error) {
            refusal = error.what();
        }
        for (const std::string &name : files.names) {
            if (!day) {
                failed(name, refusal);
            } else {
                try {
                    m_encryptor.sealInFolder(*day, name);
                    ++migrated;
                } catch (const std::exception &failure) {
                    failed(name, failure.what());
                }
            }
            if ((migrated + errors) % 100 == 0)
                std::this_thread::yield();
        }
    }
    Console::print("DataMigration: Migrated " + std::to_string(migrated) + " " + description + " files (" +
                   std::to_string(errors) + " errors)");
}
