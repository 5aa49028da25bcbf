#include "Security/DataMigration.h"

#include "Platform/Core/Console.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Core/UserDefaults.h"
#include "Security/AppPaths.h"
#include "Security/DatabaseKey.h"
#include "Security/EncryptionKeyManager.h"
#include "Security/FileEncryptor.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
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

Connection open(const std::filesystem::path &path, int flags)
{
    sqlite3 *raw = nullptr;
    const int result = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    Connection connection(raw);
    if (result != SQLITE_OK)
        connection.reset();
    return connection;
}

std::string lowercase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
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
    migrateDatabaseIfNeeded();
    m_databaseStepDone = true;
}

void DataMigration::migrateIfNeeded()
{
    if (isCompleted()) {
        Console::print("DataMigration: Already migrated to version " + std::to_string(migrationVersion));
        return;
    }
    Console::print("DataMigration: Starting migration to version " + std::to_string(migrationVersion) + "...");
    migrateAllData();
    m_defaults.set(migrationKey, migrationVersion);
    m_defaults.sync();
    // The marker is set all the same: what failed is not tried at every start.
    if (m_failures == 0)
        Console::print("DataMigration: Migration completed");
}

void DataMigration::migrateAllData()
{
    const auto start = std::chrono::steady_clock::now();
    if (!m_databaseStepDone) {
        migrateDatabaseIfNeeded();
        m_databaseStepDone = true;
    }
    migrateFolder("frames", "DataMigration: No frames directory to migrate", {{"jpg", "frames"}});
    migrateFolder("chunks", "DataMigration: No chunks directory to migrate", {{"mp4", "chunks"}});
    migrateFolder("audio", "DataMigration: No audio directory to migrate",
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

void DataMigration::migrateDatabaseIfNeeded()
{
    const std::filesystem::path database = m_dataRoot / "db.sqlite";
    const std::filesystem::path backup = m_dataRoot / "db.sqlite.backup";
    const std::filesystem::path target = m_dataRoot / "db_encrypted.sqlite";

    if (!FileIO::exists(database)) {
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
        if (prepared != SQLITE_OK) {
            Console::print("DataMigration: Database already encrypted");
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
    std::error_code error;
    std::filesystem::remove(backup, error);
    if (!std::filesystem::copy_file(database, backup, error)) {
        fail("DataMigration: Failed to create backup: " + error.message());
        return;
    }

    Connection source = open(database, SQLITE_OPEN_READWRITE);
    if (!source) {
        fail("DataMigration: Failed to open source database");
        return;
    }
    std::filesystem::remove(target, error);
    Connection encrypted = open(target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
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
            const std::string targetPath = target.string();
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
    source.reset();
    encrypted.reset();

    // The plain database's side files belong to the old file; they must not be
    // replayed into the encrypted one.
    for (const char *suffix : {"-wal", "-shm"}) {
        std::filesystem::path side = database;
        side += suffix;
        std::filesystem::remove(side, error);
    }
    std::string failure;
    if (FileIO::removeFile(database, &failure)) {
        std::filesystem::rename(target, database, error);
        if (!error) {
            Console::print("DataMigration: Database migration completed");
            return;
        }
        failure = error.message();
    }
    fail("DataMigration: Failed to replace database: " + failure);
    std::filesystem::remove(database, error);
    std::filesystem::copy_file(backup, database, error);
}

void DataMigration::migrateFolder(const char *folder, const char *missingMessage,
                                  std::initializer_list<std::pair<const char *, const char *>> passes)
{
    const std::filesystem::path directory = m_dataRoot / folder;
    std::error_code error;
    if (!std::filesystem::is_directory(directory, error)) {
        Console::print(missingMessage);
        return;
    }
    for (const auto &[extension, description] : passes)
        migrateFilesInDirectory(directory, extension, description);
}

void DataMigration::migrateFilesInDirectory(const std::filesystem::path &directory, const std::string &fileExtension,
                                            const std::string &description)
{
    std::error_code error;
    std::filesystem::recursive_directory_iterator walker(directory, error);
    if (error)
        return;
    std::vector<std::filesystem::path> collected;
    for (auto it = walker; it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (error)
            break;
        const std::filesystem::path &path = it->path();
        const std::string name = path.filename().string();
        if (!name.empty() && name.front() == '.') {
            if (it->is_directory(error))
                it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file(error))
            continue;
        std::string extension = path.extension().string();
        if (!extension.empty())
            extension.erase(0, 1);
        if (extension == "enc" || lowercase(extension) != lowercase(fileExtension))
            continue;
        std::filesystem::path sealed = path;
        sealed += ".enc";
        if (FileIO::exists(sealed))
            continue;
        collected.push_back(path);
    }
    if (collected.empty()) {
        Console::print("DataMigration: No " + description + " files to migrate");
        return;
    }
    Console::print("DataMigration: Migrating " + std::to_string(collected.size()) + " " + description + " files...");
    int migrated = 0;
    int errors = 0;
    for (const std::filesystem::path &file : collected) {
        try {
            m_encryptor.encryptFileInPlace(file);
            ++migrated;
        } catch (const std::exception &failure) {
            fail("DataMigration: Failed to migrate " + file.filename().string() + ": " + failure.what());
            ++errors;
        }
        if ((migrated + errors) % 100 == 0)
            std::this_thread::yield();
    }
    Console::print("DataMigration: Migrated " + std::to_string(migrated) + " " + description + " files (" +
                   std::to_string(errors) + " errors)");
}
