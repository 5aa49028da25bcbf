#include "Platform/Core/Console.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Core/UserDefaults.h"
#include "Security/DataMigration.h"
#include "Security/EncryptionKeyManager.h"
#include "Security/FileEncryptor.h"
#include "Support/FolderState.h"
#include "Support/TestSupport.h"
#include "Support/UnreadableFolder.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>

namespace {

// Opens a database file, optionally with a raw key, and counts the rows of `table`;
// -1 when the file cannot be read that way.
long long countRows(const std::filesystem::path &file, const std::optional<Crypto::Key> &key, const char *table)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return -1;
    }
    if (key) {
        const std::string pragma = "PRAGMA key = \"x'" + Crypto::toHex(key->data(), key->size()) + "'\";";
        sqlite3_exec(db, pragma.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_stmt *statement = nullptr;
    long long count = -1;
    const std::string sql = std::string("SELECT count(*) FROM ") + table;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
        count = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return count;
}

void makePlainDatabase(const std::filesystem::path &file)
{
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE frame (id INTEGER PRIMARY KEY, createdAt TEXT);"
                           "INSERT INTO frame (createdAt) VALUES ('2025-01-01T00:00:00Z'), ('2025-01-01T00:00:05Z');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
}

// Puts the plain store at `file` in write-ahead log mode, which its file keeps.
void useWriteAheadLog(const std::filesystem::path &file)
{
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

class DataMigrationTest : public ::testing::Test
{
protected:
    TemporaryDirectory dir;
    std::filesystem::path root;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<EncryptionKeyManager> keys;
    std::unique_ptr<FileEncryptor> encryptor;

    void useRoot(const std::filesystem::path &path)
    {
        root = path;
        std::filesystem::create_directories(root);
        defaults = std::make_unique<UserDefaults>((dir.path() / "settings.ini").string());
        keys = std::make_unique<EncryptionKeyManager>(root);
        encryptor = std::make_unique<FileEncryptor>(*keys);
    }
    void SetUp() override { useRoot(dir.path() / "root"); }
    DataMigration migration() { return DataMigration(root, *defaults, *keys, *encryptor); }
    void write(const std::string &relative, const std::string &content)
    {
        std::filesystem::create_directories((root / relative).parent_path());
        FileIO::writeFile(root / relative, bytesOf(content));
    }
};

} // namespace

TEST_F(DataMigrationTest, EmptyInstallationOnlySetsTheMarker)
{
    ConsoleCapture console;
    migration().migrateIfNeeded();
    const auto lines = console.lines();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "DataMigration: Starting migration to version 1...");
    EXPECT_EQ(lines[1], "DataMigration: No existing database to migrate");
    EXPECT_EQ(lines[2], "DataMigration: No frames directory to migrate");
    EXPECT_EQ(lines[3], "DataMigration: No chunks directory to migrate");
    EXPECT_EQ(lines[4], "DataMigration: No audio directory to migrate");
    EXPECT_EQ(lines[5].rfind("DataMigration: All migrations completed in ", 0), 0u);
    EXPECT_EQ(lines[6], "DataMigration: Migration completed");
    EXPECT_EQ(defaults->integer(DataMigration::migrationKey), 1);

    console.clear();
    defaults->set(DataMigration::migrationKey, 7);
    migration().migrateIfNeeded();
    EXPECT_EQ(console.lines(), (std::vector<std::string>{"DataMigration: Already migrated to version 1"}));
}

// The store is sealed and no plain copy of it stays; of the media folders only
// Lumora's own files are sealed, and the user's files there stay as they were.
TEST_F(DataMigrationTest, PlainInstallationIsConvertedAndOnlyLumorasMediaIsSealed)
{
    // A root whose path holds a quote must convert too.
    useRoot(dir.path() / "O'Brien's data");
    makePlainDatabase(root / "db.sqlite");
    const char *lumoras[] = {"frames/2025/01/01/10-00-00-000.jpg", "frames/2025/01/02/23-59-59-999.jpg",
                             "chunks/2025/01/01/10-00-00_1.mp4", "audio/2025/01/01/meeting-10-00-00-mic.m4a",
                             "audio/2025/01/01/imported-10-05-00.wav"};
    const char *users[] = {"frames/2025/01/01/photo.jpg",      "frames/2025/01/01/10-00-00-000.JPG",
                           "frames/2025/01/01/c.png",          "chunks/2025/01/01/holiday.mp4",
                           "audio/2025/01/01/holiday.m4a",     "audio/2025/01/01/note.wav",
                           "audio/2025/01/01/meeting-agenda.m4a", "audio/loose/meeting-10-00-00-mic.m4a"};
    for (const char *file : lumoras)
        write(file, file);
    for (const char *file : users)
        write(file, file);
    write("frames/2025/01/01/10-00-05-000.jpg", "b");
    FileIO::writeFile(root / "frames/2025/01/01/10-00-05-000.jpg.enc", encryptor->encrypt(bytesOf("old b")));

    ConsoleCapture console;
    migration().migrateIfNeeded();

    const auto key = keys->getKey();
    EXPECT_EQ(countRows(root / "db.sqlite", key, "frame"), 2);
    EXPECT_EQ(countRows(root / "db.sqlite", std::nullopt, "frame"), -1) << "unreadable without the key";
    EXPECT_FALSE(FileIO::exists(root / "db.sqlite.backup")) << "no plain copy stays";
    EXPECT_FALSE(FileIO::exists(root / "db_encrypted.sqlite"));
    struct stat status {};
    ASSERT_EQ(::stat((root / "db.sqlite").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    for (const char *file : lumoras) {
        EXPECT_FALSE(FileIO::exists(root / file)) << file;
        EXPECT_EQ(encryptor->decrypt(FileIO::readFile(root / (std::string(file) + ".enc"), UINT64_MAX)), bytesOf(file))
            << file;
    }
    for (const char *file : users) {
        EXPECT_EQ(FileIO::readFile(root / file, UINT64_MAX), bytesOf(file)) << file;
        EXPECT_FALSE(FileIO::exists(root / (std::string(file) + ".enc"))) << file;
    }
    EXPECT_TRUE(FileIO::exists(root / "frames/2025/01/01/10-00-05-000.jpg")) << "a file with a sealed twin is skipped";
    EXPECT_EQ(encryptor->decrypt(FileIO::readFile(root / "frames/2025/01/01/10-00-05-000.jpg.enc", UINT64_MAX)),
              bytesOf("old b"));

    for (const char *line : {"DataMigration: Migrating database to encrypted format...",
                             "DataMigration: Database migration completed", "DataMigration: Migrating 2 frames files...",
                             "DataMigration: Migrated 2 frames files (0 errors)",
                             "DataMigration: Migrated 1 chunks files (0 errors)",
                             "DataMigration: Migrated 1 m4a audio files (0 errors)",
                             "DataMigration: Migrated 1 wav audio files (0 errors)"})
        EXPECT_TRUE(console.contains(line)) << line;
    EXPECT_EQ(defaults->integer(DataMigration::migrationKey), 1);
}

// A store in the root's place that is a link or a second name of a user's
// file, there before the conversion or put in the store's place once it was
// checked, as the copy begins: the user's file is never opened nor read, the
// conversion fails and says so, and the marker stays unset.
TEST_F(DataMigrationTest, AStoreThatIsALinkOrASecondNameIsNeverRead)
{
    struct Case
    {
        const char *what;
        bool onceChecked;
        std::function<void(const std::filesystem::path &users, const std::filesystem::path &store)> plant;
        std::vector<std::string> said;
    };
    const auto link = [](const std::filesystem::path &users, const std::filesystem::path &store) {
        std::filesystem::create_symlink(users, store);
    };
    const auto secondName = [](const std::filesystem::path &users, const std::filesystem::path &store) {
        std::filesystem::create_hard_link(users, store);
    };
    const Case cases[] = {
        {"a link", false, link, {"DataMigration: db.sqlite is a link, not a plain file; it stays as it is"}},
        {"a second name", false, secondName, {"DataMigration: db.sqlite has 2 names, not one; it stays as it is"}},
        {"a link once checked", true, link, {"DataMigration: Failed to open source database"}},
        {"a second name once checked", true, secondName,
         {"Database: db.sqlite has a second name (2 links), not a file of Lumora's own alone",
          "DataMigration: Failed to open source database"}},
    };
    const std::filesystem::path users = dir.path() / "users.sqlite";
    makePlainDatabase(users);
    const Bytes usersBefore = FileIO::readFile(users, UINT64_MAX);

    int index = 0;
    for (const Case &test : cases) {
        SCOPED_TRACE(test.what);
        useRoot(dir.path() / ("root" + std::to_string(index++)));
        const std::filesystem::path store = root / "db.sqlite";
        if (test.onceChecked)
            makePlainDatabase(store);
        else
            test.plant(users, store);
        std::vector<std::string> lines;
        {
            ReadWatch watch(users);
            Console::setSink([&](const std::string &line) {
                lines.push_back(line);
                if (test.onceChecked && line == "DataMigration: Migrating database to encrypted format...") {
                    std::filesystem::rename(store, root / "moved.sqlite");
                    test.plant(users, store);
                }
            });
            migration().migrateIfNeeded();
            Console::setSink(nullptr);
            EXPECT_EQ(watch.reads(), std::vector<std::string>{});
        }

        for (const std::string &line : test.said)
            EXPECT_TRUE(std::ranges::find(lines, line) != lines.end()) << line << "\n" << ::testing::PrintToString(lines);
        EXPECT_TRUE(std::ranges::find(lines, "DataMigration: Database migration completed") == lines.end());
        EXPECT_FALSE(defaults->contains(DataMigration::migrationKey));
        EXPECT_EQ(FileIO::readFile(users, UINT64_MAX), usersBefore);
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(store))) << "the planted name stays";
        for (const char *name : {"db.sqlite.backup", "db_encrypted.sqlite"})
            EXPECT_FALSE(FileIO::exists(root / name)) << name;
        if (test.onceChecked) {
            EXPECT_EQ(countRows(root / "moved.sqlite", std::nullopt, "frame"), 2) << "the plain store stays";
        }
        std::filesystem::remove(store);
    }
}

TEST_F(DataMigrationTest, DatabaseStepRunsOnceBeforeTheRest)
{
    makePlainDatabase(root / "db.sqlite");
    DataMigration conversion = migration();
    conversion.migrateDatabaseFirst();
    EXPECT_EQ(countRows(root / "db.sqlite", keys->getKey(), "frame"), 2);
    EXPECT_FALSE(conversion.isCompleted());

    ConsoleCapture console;
    conversion.migrateIfNeeded();
    EXPECT_TRUE(console.linesStartingWith("DataMigration: Database").empty()) << "not repeated";
    EXPECT_TRUE(conversion.isCompleted());
}

TEST_F(DataMigrationTest, EncryptedOrForeignDatabasesAreLeftAlone)
{
    FileIO::writeFile(root / "db.sqlite", encryptor->encrypt(Bytes(4096, 1)));
    const Bytes before = FileIO::readFile(root / "db.sqlite", UINT64_MAX);
    ConsoleCapture console;
    migration().migrateIfNeeded();
    EXPECT_TRUE(console.contains("DataMigration: Database already encrypted"));
    EXPECT_EQ(FileIO::readFile(root / "db.sqlite", UINT64_MAX), before);
    EXPECT_FALSE(FileIO::exists(root / "db.sqlite.backup"));
}

// A link anywhere on a media file's way, planted before the conversion or put
// in a day folder's or a file's place once they were listed, leads outside the
// root: nothing there is opened, sealed, removed or changed, and the link
// stays. A user's file in a day folder stays as it was; Lumora's own files are
// sealed, keeping their modification time.
TEST_F(DataMigrationTest, NothingBehindALinkNorAUsersFileIsTouched)
{
    struct Case
    {
        const char *what;
        const char *link;   // below the root
        const char *target; // below the outside folder; empty: the folder itself
        std::vector<std::string> outsideFiles;
        bool putOnceListed; // a real folder or file stands at `link` until the frames are listed
    };
    const Case cases[] = {
        {"a media folder", "chunks", "", {"2025/01/01/10-00-00.mp4", "2025/01/01/10-00-05.mp4"}, false},
        {"a year folder", "frames/2024", "", {"01/01/10-00-00-000.jpg"}, false},
        {"a day folder", "frames/2025/01/03", "", {"10-00-00-000.jpg", "10-00-01-000.jpg.tmp-0123456789ab"}, false},
        {"a media file", "audio/2025/01/01/meeting-10-00-00-system.m4a", "meeting-10-00-00-system.m4a",
         {"meeting-10-00-00-system.m4a"}, false},
        {"a day folder once listed", "frames/2025/01/04", "", {"08-00-00-000.jpg", "08-00-05-000.jpg"}, true},
        {"a media file once listed", "frames/2025/01/01/08-00-00-000.jpg", "08-00-00-000.jpg", {"08-00-00-000.jpg"},
         true},
    };
    const char *lumoras[] = {"frames/2025/01/01/10-00-00-000.jpg", "frames/2025/01/02/23-59-59-999.jpg",
                             "audio/2025/01/01/meeting-10-00-00-mic.m4a"};
    const std::filesystem::path usersDay = "frames/2025/01/01";
    const auto written = std::filesystem::file_time_type::clock::now() - std::chrono::hours(30);

    int index = 0;
    for (const Case &test : cases) {
        SCOPED_TRACE(test.what);
        const std::string number = std::to_string(index++);
        useRoot(dir.path() / ("root" + number));
        defaults->set(DataMigration::migrationKey, 0);
        makePlainDatabase(root / "db.sqlite");
        for (const char *file : lumoras) {
            write(file, file);
            std::filesystem::last_write_time(root / file, written);
        }
        write((usersDay / "holiday.jpg").string(), "the user's photo");
        std::filesystem::permissions(root / usersDay / "holiday.jpg", std::filesystem::perms(0644));
        const std::string usersFileBefore = folderState(root / usersDay)["holiday.jpg"];

        const std::filesystem::path outside = dir.path() / ("outside" + number);
        for (const std::string &file : test.outsideFiles) {
            std::filesystem::create_directories((outside / file).parent_path());
            FileIO::writeFile(outside / file, bytesOf("outside " + file));
            std::filesystem::permissions(outside / file, std::filesystem::perms(0644));
        }
        std::filesystem::permissions(outside, std::filesystem::perms(0755));
        const auto outsideBefore = folderState(outside);

        const std::filesystem::path link = root / test.link;
        const auto plantLink = [&] { std::filesystem::create_symlink(outside / test.target, link); };
        if (!test.putOnceListed) {
            plantLink();
        } else {
            // Lumora's own files at the link's place, listed before the link comes.
            for (const std::string &file : test.outsideFiles)
                write(*test.target ? test.link : (std::filesystem::path(test.link) / file).string(), "root's " + file);
        }
        std::vector<std::string> lines;
        Console::setSink([&](const std::string &line) {
            lines.push_back(line);
            if (test.putOnceListed && line.starts_with("DataMigration: Migrating ") &&
                line.ends_with(" frames files...")) {
                std::filesystem::rename(link, dir.path() / ("moved" + number));
                plantLink();
            }
        });
        migration().migrateIfNeeded();
        Console::setSink(nullptr);

        EXPECT_EQ(folderState(outside), outsideBefore);
        EXPECT_TRUE(std::filesystem::is_symlink(link));
        EXPECT_EQ(folderState(root / usersDay)["holiday.jpg"], usersFileBefore);
        EXPECT_FALSE(FileIO::exists(root / usersDay / "holiday.jpg.enc"));
        for (const char *file : lumoras) {
            const std::filesystem::path sealed = root / (std::string(file) + ".enc");
            EXPECT_FALSE(FileIO::exists(root / file)) << file;
            EXPECT_EQ(encryptor->decrypt(FileIO::readFile(sealed, UINT64_MAX)), bytesOf(file)) << file;
            EXPECT_EQ(std::filesystem::last_write_time(sealed), written) << file;
        }
        EXPECT_EQ(countRows(root / "db.sqlite", keys->getKey(), "frame"), 2);
        // What the link took the place of is said to have failed, not passed over.
        if (test.putOnceListed) {
            EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string &line) {
                return line.starts_with("DataMigration: Failed to migrate 08-00-00-000.jpg: ");
            }));
        }
    }
}

// A second name of a user's file at a side file of the plain store or of the
// sealed copy the conversion writes is never
// opened: the database step fails and says so, the plain store stays with
// what it held, and the marker stays unset, so that the store is not left
// plain for good. The next start, with the name gone, converts the store.
TEST_F(DataMigrationTest, ASideFileThatIsASecondNameFailsTheDatabaseStepAndTheNextStartConverts)
{
    const std::filesystem::path notes = dir.path() / "notes.txt";
    Bytes notesBytes;
    for (int line = 0; line < 80; ++line) {
        const Bytes text = bytesOf("line " + std::to_string(line) + " of the user's notes\n");
        notesBytes.insert(notesBytes.end(), text.begin(), text.end());
    }
    FileIO::writeFile(notes, notesBytes, 0644);

    for (const std::string side : {"db.sqlite-wal", "db.sqlite-shm"}) {
        SCOPED_TRACE(side);
        useRoot(dir.path() / ("root " + side));
        defaults->set(DataMigration::migrationKey, 0);
        makePlainDatabase(root / "db.sqlite");
        useWriteAheadLog(root / "db.sqlite");
        std::filesystem::create_hard_link(notes, root / side);
        {
            ReadWatch watch(notes);
            ConsoleCapture console;
            migration().migrateIfNeeded();
            EXPECT_EQ(watch.reads(), std::vector<std::string>{});
            EXPECT_TRUE(console.contains("Database: " + side +
                                         " has a second name (2 links), not a file of Lumora's own alone"))
                << ::testing::PrintToString(console.lines());
            EXPECT_TRUE(console.contains(
                "DataMigration: The database was not converted; the conversion runs again at the next start"));
            EXPECT_FALSE(console.contains("DataMigration: Migration completed")) << ::testing::PrintToString(console.lines());
        }
        EXPECT_EQ(defaults->integer(DataMigration::migrationKey, 0), 0);
        for (const char *name : {"db.sqlite.backup", "db_encrypted.sqlite"})
            EXPECT_FALSE(FileIO::exists(root / name)) << name;
        std::filesystem::remove(root / side);
        EXPECT_EQ(FileIO::readFile(notes, UINT64_MAX), notesBytes);
        EXPECT_EQ(countRows(root / "db.sqlite", std::nullopt, "frame"), 2) << "the plain store stays";

        ConsoleCapture console;
        migration().migrateIfNeeded();
        EXPECT_TRUE(console.contains("DataMigration: Database migration completed"));
        EXPECT_EQ(countRows(root / "db.sqlite", keys->getKey(), "frame"), 2);
        EXPECT_EQ(defaults->integer(DataMigration::migrationKey, 0), 1);
    }
}

// A media folder or a day folder that could not be looked into at the first
// start over a plain installation (here: one the system would not open) may
// hold plain files: the migration says so, is not marked done, and the next
// start seals them. What could be reached is sealed at once.
TEST_F(DataMigrationTest, AFolderThatCouldNotBeLookedIntoIsMigratedAtTheNextStart)
{
    const char *chunk = "chunks/2025/01/01/10-00-00.mp4";
    const char *frames[] = {"frames/2025/01/01/10-00-00-000.jpg", "frames/2025/01/02/10-00-00-000.jpg"};
    int index = 0;
    for (const char *unreadable : {"chunks", "frames/2025/01/02"}) {
        SCOPED_TRACE(unreadable);
        useRoot(dir.path() / ("root" + std::to_string(index++)));
        defaults->remove(DataMigration::migrationKey);
        for (const char *file : frames)
            write(file, file);
        write(chunk, chunk);
        // The key, made before the fault (a folder that could not be looked
        // into may hold sealed data, and no first key is made then).
        ASSERT_TRUE(keys->getKey());
        {
            UnreadableFolder held(root / unreadable);
            ASSERT_TRUE(held.isHeld()) << held.why();
            ConsoleCapture console;
            migration().migrateIfNeeded();
            EXPECT_FALSE(console.contains("DataMigration: Migration completed"))
                << ::testing::PrintToString(console.lines());
            EXPECT_FALSE(console.contains("DataMigration: No chunks directory to migrate"));
            EXPECT_EQ(console.linesStartingWith("DataMigration: A place could not be looked at (" +
                                                (root / unreadable).string() + " ")
                          .size(),
                      1u)
                << ::testing::PrintToString(console.lines());
            EXPECT_TRUE(console.contains(
                "DataMigration: 1 place could not be looked at; the migration runs again at the next start"));
        }
        EXPECT_FALSE(defaults->contains(DataMigration::migrationKey));
        const std::filesystem::path reached = std::string(unreadable) == "chunks" ? frames[1] : chunk;
        EXPECT_TRUE(FileIO::exists(root / (reached.string() + ".enc"))) << "what could be reached is sealed";

        ConsoleCapture console;
        migration().migrateIfNeeded();
        EXPECT_TRUE(console.contains("DataMigration: Migration completed")) << ::testing::PrintToString(console.lines());
        EXPECT_EQ(defaults->integer(DataMigration::migrationKey, 0), 1);
        for (const char *file : {frames[0], frames[1], chunk}) {
            EXPECT_FALSE(FileIO::exists(root / file)) << file;
            EXPECT_EQ(encryptor->decrypt(FileIO::readFile(root / (std::string(file) + ".enc"), UINT64_MAX)),
                      bytesOf(file))
                << file;
        }
    }
}

// A plain installation without a store: its first key is made by the first
// seal, never refused for the sealed name that seal is about to write.
TEST_F(DataMigrationTest, AnInstallationWithoutAStoreGetsItsKeyAtTheFirstSeal)
{
    const char *frame = "frames/2025/01/01/10-00-00-000.jpg";
    write(frame, frame);
    ConsoleCapture console;
    migration().migrateIfNeeded();
    EXPECT_TRUE(console.contains("DataMigration: Migration completed")) << ::testing::PrintToString(console.lines());
    EXPECT_EQ(encryptor->decrypt(FileIO::readFile(root / (std::string(frame) + ".enc"), UINT64_MAX)), bytesOf(frame));
}
