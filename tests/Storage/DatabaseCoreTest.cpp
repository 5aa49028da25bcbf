#include "Platform/Core/Console.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/FileIO.h"
#include "Security/EncryptionKeyManager.h"
#include "Security/StoreFileSystem.h"
#include "Storage/Database.h"
#include "Storage/Statement.h"
#include "DatabaseTestAccess.h"
#include "Support/StandardInputClosed.h"
#include "Support/StoreWriteLock.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

class DatabaseCoreTest : public ::testing::Test
{
protected:
    TemporaryDirectory root;
    EncryptionKeyManager keys{root.path()};
    std::filesystem::path dbPath = root.path() / "db.sqlite";

    long long scalar(Database &database, const std::string &sql)
    {
        Statement statement(database, sql);
        return statement && statement.next() ? statement.columnInt64(0) : -1;
    }
    std::vector<std::string> columns(Database &database, const std::string &table)
    {
        std::vector<std::string> names;
        Statement statement(database, "PRAGMA table_info(" + table + ")");
        while (statement.next())
            names.push_back(statement.columnText(1));
        return names;
    }
};

// An independent connection to the file, keyed with `key` when given.
struct RawConnection
{
    sqlite3 *db = nullptr;
    RawConnection(const std::filesystem::path &path, const std::optional<Bytes> &key)
    {
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        if (key) {
            const std::string pragma = "PRAGMA key = \"x'" + Crypto::toHex(*key) + "'\";";
            sqlite3_exec(db, pragma.c_str(), nullptr, nullptr, nullptr);
        }
    }
    ~RawConnection() { sqlite3_close(db); }
    bool canRead()
    {
        return sqlite3_exec(db, "SELECT count(*) FROM frame", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
};

} // namespace

TEST_F(DatabaseCoreTest, FreshStoreIsEncryptedWithTheKeyFileAndHasTheWholeSchema)
{
    ConsoleCapture console;
    {
        Database database(dbPath, keys);
        ASSERT_TRUE(database.isOpen());
        EXPECT_TRUE(console.linesStartingWith("SQL Error: ").empty());
        EXPECT_TRUE(console.contains("Database opened at: " + dbPath.string()));
        EXPECT_TRUE(console.contains("Database encryption enabled"));

        EXPECT_EQ(scalar(database, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE "
                                   "'sqlite_%' AND name NOT LIKE '%Fts%' AND sql NOT LIKE 'CREATE VIRTUAL%' "
                                   "AND name != 'pendingDeletion'"),
                  14);
        EXPECT_EQ(scalar(database, "SELECT count(*) FROM sqlite_master WHERE sql LIKE 'CREATE VIRTUAL TABLE%fts5%'"),
                  2);
        EXPECT_EQ(scalar(database, "SELECT count(*) FROM sqlite_master WHERE type='trigger'"), 6);
        EXPECT_EQ(scalar(database, "SELECT count(*) FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%'"), 20);
        const auto frame = columns(database, "frame");
        EXPECT_EQ(std::vector<std::string>(frame.end() - 3, frame.end()),
                  (std::vector<std::string>{"ocrStatus", "chunkId", "frameIndex"}));
        const auto audio = columns(database, "audioSegment");
        EXPECT_EQ(std::vector<std::string>(audio.end() - 2, audio.end()),
                  (std::vector<std::string>{"isMeeting", "meetingApp"}));
        const auto jobs = columns(database, "transcriptionJob");
        EXPECT_EQ(std::vector<std::string>(jobs.end() - 4, jobs.end()),
                  (std::vector<std::string>{"modelId", "speakerMode", "waitingSince", "failuresWithoutCause"}));
        EXPECT_TRUE(database.execute("INSERT INTO frame (createdAt, imagePath) VALUES ('2025-01-01T00:00:00Z', 'a')"));
    }

    const Bytes key = FileIO::readFile(root.path() / ".encryption_key", UINT64_MAX);
    ASSERT_EQ(key.size(), 32u);
    const Bytes head = FileIO::readFile(dbPath, UINT64_MAX);
    ASSERT_GE(head.size(), 16u);
    EXPECT_NE(std::string(head.begin(), head.begin() + 15), "SQLite format 3") << "no plain header";
    EXPECT_TRUE(RawConnection(dbPath, key).canRead());
    EXPECT_FALSE(RawConnection(dbPath, std::nullopt).canRead());
}

// Started with standard input closed, the store's first file lands on
// descriptor 0: SQLite moves it above standard error by putting the null
// device in that slot, and the store opens, encrypted, all the same.
TEST_F(DatabaseCoreTest, TheStoreOpensEncryptedWithStandardInputClosed)
{
    ConsoleCapture console;
    {
        StandardInputClosed closed;
        Database database(dbPath, keys);
        ASSERT_TRUE(database.isOpen()) << ::testing::PrintToString(console.lines());
        EXPECT_TRUE(StandardInputClosed::holdsCharacterDevice()) << "the null device fills descriptor 0";
        EXPECT_TRUE(database.execute("INSERT INTO frame (createdAt, imagePath) VALUES ('2025-01-01T00:00:00Z', 'a')"));
    }
    EXPECT_TRUE(console.linesStartingWith("Database: ").empty()) << ::testing::PrintToString(console.lines());

    const Bytes head = FileIO::readFile(dbPath, UINT64_MAX);
    ASSERT_GE(head.size(), 16u);
    EXPECT_NE(std::string(head.begin(), head.begin() + 15), "SQLite format 3");
    EXPECT_TRUE(RawConnection(dbPath, FileIO::readFile(root.path() / ".encryption_key", UINT64_MAX)).canRead());
}

TEST_F(DatabaseCoreTest, SecondStartPrintsNoErrorAndKeepsTheSchema)
{
    std::vector<std::string> frameColumns;
    {
        Database first(dbPath, keys);
        frameColumns = columns(first, "frame");
    }
    ConsoleCapture console;
    Database second(dbPath, keys);
    ASSERT_TRUE(second.isOpen());
    EXPECT_EQ(console.linesStartingWith("SQL Error: "), std::vector<std::string>());
    EXPECT_EQ(columns(second, "frame"), frameColumns);
}

TEST_F(DatabaseCoreTest, OlderTablesGainTheirNewColumnsWithDefaults)
{
    {
        Database database(dbPath, keys);
        EXPECT_TRUE(database.execute("DROP TABLE audioSegment"));
        EXPECT_TRUE(database.execute("CREATE TABLE audioSegment (id INTEGER PRIMARY KEY AUTOINCREMENT, startTime TEXT NOT NULL, "
                         "endTime TEXT, audioPath TEXT NOT NULL, duration REAL, source TEXT NOT NULL DEFAULT 'mic', "
                         "status TEXT DEFAULT 'recording')"));
        EXPECT_TRUE(database.execute("INSERT INTO audioSegment (startTime, audioPath) VALUES ('2025-01-01T00:00:00Z', 'x.m4a')"));
        EXPECT_TRUE(database.execute("DROP TABLE transcriptionJob"));
        EXPECT_TRUE(database.execute("CREATE TABLE transcriptionJob (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                         "audioSegmentId INTEGER NOT NULL, status TEXT NOT NULL DEFAULT 'pending', retryCount INTEGER "
                         "DEFAULT 0, errorMessage TEXT, createdAt TEXT NOT NULL, startedAt TEXT, completedAt TEXT, "
                         "modelId TEXT, speakerMode TEXT)"));
        EXPECT_TRUE(database.execute("INSERT INTO transcriptionJob (audioSegmentId, createdAt) VALUES (1, '2025-01-01T00:00:00Z')"));
    }
    ConsoleCapture console;
    Database database(dbPath, keys);
    EXPECT_TRUE(console.linesStartingWith("SQL Error: ").empty());
    EXPECT_EQ(scalar(database, "SELECT isMeeting FROM audioSegment"), 0);
    EXPECT_EQ(scalar(database, "SELECT meetingApp IS NULL FROM audioSegment"), 1);
    EXPECT_EQ(scalar(database, "SELECT count(*) FROM transcriptionJob WHERE status = 'pending' AND waitingSince IS NULL "
                               "AND failuresWithoutCause = 0"),
              1);
}

TEST_F(DatabaseCoreTest, WrongKeyReadsNothing)
{
    { Database first(dbPath, keys); }
    TemporaryDirectory otherRoot;
    EncryptionKeyManager otherKeys(otherRoot.path());
    ConsoleCapture console;
    const Bytes before = FileIO::readFile(dbPath, UINT64_MAX);
    Database database(dbPath, otherKeys);
    // The key that does not open the file keeps the store closed: nothing is read
    // and nothing is written.
    EXPECT_TRUE(console.contains("Database encryption failed: file is not a database"));
    EXPECT_FALSE(database.isOpen());
    EXPECT_TRUE(console.linesStartingWith("SQL Error: ").empty());
    EXPECT_EQ(FileIO::readFile(dbPath, UINT64_MAX), before);
}

// A file that the key opens but whose schema is broken is a damaged store, not
// a failed encryption.
TEST_F(DatabaseCoreTest, ADamagedStoreIsToldAsDamaged)
{
    {
        Database first(dbPath, keys);
        ASSERT_TRUE(first.execute("PRAGMA writable_schema=ON"));
        ASSERT_TRUE(first.execute("UPDATE sqlite_master SET sql = 'CREATE TABLE app (' WHERE name = 'app'"));
    }
    ConsoleCapture console;
    Database database(dbPath, keys);
    EXPECT_FALSE(database.isOpen());
    const auto lines = console.linesStartingWith("Database file is damaged: ");
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(console.lines());
    EXPECT_NE(lines[0].find("malformed"), std::string::npos) << lines[0];
    EXPECT_TRUE(console.linesStartingWith("Database encryption failed: ").empty());
}

TEST_F(DatabaseCoreTest, UnusableKeyFileKeepsTheStoreClosedAndTheFileUntouched)
{
    { Database first(dbPath, keys); }
    const Bytes before = FileIO::readFile(dbPath, UINT64_MAX);
    FileIO::writeFile(root.path() / ".encryption_key", Bytes(31, 1));
    EncryptionKeyManager broken(root.path());
    ConsoleCapture console;
    Database database(dbPath, broken);
    EXPECT_FALSE(database.isOpen());
    EXPECT_FALSE(console.linesStartingWith("Database encryption failed: ").empty());
    EXPECT_FALSE(database.execute("INSERT INTO app (bundleId, name) VALUES ('a', 'b')"));
    EXPECT_EQ(FileIO::readFile(dbPath, UINT64_MAX), before);
}

TEST_F(DatabaseCoreTest, FullTextTablesFollowTheirContent)
{
    Database database(dbPath, keys);
    EXPECT_TRUE(database.execute("INSERT INTO ocrContent (frameId, text) VALUES (1, 'alpha bravo')"));
    EXPECT_TRUE(database.execute("INSERT INTO transcript (audioSegmentId, startOffset, endOffset, text) VALUES (1, 0, 1, 'charlie')"));
    EXPECT_EQ(scalar(database, "SELECT count(*) FROM ocrFts WHERE ocrFts MATCH 'alpha'"), 1);
    EXPECT_TRUE(database.execute("UPDATE ocrContent SET text = 'delta' WHERE frameId = 1"));
    EXPECT_EQ(scalar(database, "SELECT count(*) FROM ocrFts WHERE ocrFts MATCH 'alpha'"), 0);
    EXPECT_EQ(scalar(database, "SELECT count(*) FROM ocrFts WHERE ocrFts MATCH 'delta'"), 1);
    EXPECT_TRUE(database.execute("DELETE FROM ocrContent"));
    EXPECT_EQ(scalar(database, "SELECT count(*) FROM ocrFts WHERE ocrFts MATCH 'delta'"), 0);
    EXPECT_EQ(scalar(database, "SELECT count(*) FROM transcriptFts WHERE transcriptFts MATCH 'charlie'"), 1);
}

TEST_F(DatabaseCoreTest, InsertRowIdsAndConstraintFailures)
{
    Database database(dbPath, keys);
    Statement insert(database, "INSERT INTO app (bundleId, name) VALUES (?, ?)");
    insert.bind(1, "com.example").bind(2, "Example");
    EXPECT_EQ(insert.insert(), 1);
    insert.reset();
    EXPECT_EQ(insert.insert(), -1) << "the unique bundle identifier is violated";
}

TEST_F(DatabaseCoreTest, DeleteAllContentKeepsContacts)
{
    Database database(dbPath, keys);
    EXPECT_TRUE(database.execute("INSERT INTO superAttendee (name) VALUES ('Ada')"));
    EXPECT_TRUE(database.execute("INSERT INTO frame (createdAt, imagePath) VALUES ('2025-01-01T00:00:00Z', 'a')"));
    EXPECT_TRUE(database.execute("INSERT INTO ocrContent (frameId, text) VALUES (1, 'alpha')"));
    EXPECT_TRUE(database.execute("INSERT INTO transcript (audioSegmentId, startOffset, endOffset, text) VALUES (1, 0, 1, 'bravo')"));
    ConsoleCapture console;
    database.deleteAllContent();
    EXPECT_EQ(console.lines().back(), "Database: Deleted the rows of all recorded content");
    EXPECT_TRUE(console.linesStartingWith("SQL Error: ").empty());
    EXPECT_EQ(scalar(database, "SELECT count(*) FROM superAttendee"), 1);
    EXPECT_EQ(scalar(database, "SELECT count(*) FROM frame"), 0);
    EXPECT_EQ(scalar(database, "SELECT count(*) FROM ocrFts WHERE ocrFts MATCH 'alpha'"), 0);
    EXPECT_EQ(scalar(database, "SELECT count(*) FROM transcriptFts WHERE transcriptFts MATCH 'bravo'"), 0);
}

TEST_F(DatabaseCoreTest, AnotherThreadNeverJoinsAnOpenTransaction)
{
    Database database(dbPath, keys);
    std::thread other;
    {
        Database::Transaction transaction(database);
        ASSERT_TRUE(transaction.began());
        EXPECT_TRUE(database.execute("INSERT INTO app (bundleId, name) VALUES ('mine', 'Mine')"));
        other = std::thread([&database] {
            Statement insert(database, "INSERT INTO app (bundleId, name) VALUES ('theirs', 'Theirs')");
            insert.insert();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        transaction.rollback();
    }
    other.join();
    EXPECT_EQ(scalar(database, "SELECT count(*) FROM app WHERE bundleId = 'theirs'"), 1);
    EXPECT_EQ(scalar(database, "SELECT count(*) FROM app WHERE bundleId = 'mine'"), 0);
}

// A writing statement that answers a row is still running until it finishes;
// another thread's transaction waits for it in place of failing its COMMIT.
TEST_F(DatabaseCoreTest, AWriteThatAnswersARowLetsAnotherThreadsTransactionCommitOnceItEnds)
{
    Database database(dbPath, keys);
    std::thread other;
    bool committed = false;
    std::string message;
    {
        Statement upsert(database, "INSERT INTO app (bundleId, name) VALUES ('mine', 'Mine') RETURNING id");
        ASSERT_TRUE(upsert.next());
        other = std::thread([&] {
            Database::Transaction transaction(database);
            EXPECT_TRUE(database.execute("INSERT INTO app (bundleId, name) VALUES ('theirs', 'Theirs')"));
            committed = transaction.commit();
            message = transaction.errorMessage();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    other.join();
    EXPECT_TRUE(committed) << message;
    EXPECT_EQ(scalar(database, "SELECT count(*) FROM app"), 2);
}

TEST_F(DatabaseCoreTest, FailuresReportTheirOwnMessageWhileOtherStatementsRun)
{
    Database database(dbPath, keys);
    EXPECT_EQ(Statement(database, "SELEC 1").errorMessage(), "near \"SELEC\": syntax error");
    EXPECT_TRUE(database.execute("CREATE TRIGGER refuseTranscripts BEFORE INSERT ON transcript BEGIN SELECT RAISE(ABORT, 'transcripts refused'); END"));

    // Another thread keeps preparing, binding and running statements that
    // succeed, each of which resets the connection's shared error state.
    std::atomic<bool> stop = false;
    std::thread other([&] {
        for (int i = 0; !stop; ++i) {
            Statement select(database, "SELECT ?");
            select.bind(1, i);
            select.next();
        }
    });
    AudioSegmentRecord recording;
    recording.startTime = "2025-03-07T10:00:00Z";
    recording.audioPath = "/nowhere/a-mic.m4a";
    recording.source = "microphone";
    const std::int64_t recordingId = database.insertAudioSegment(recording);
    TranscriptRecord row;
    row.text = "hello";
    for (int attempt = 0; attempt < 200; ++attempt) {
        const std::optional<StoreFailure> refused = database.storeTranscriptPass(recordingId, {row}, Database::EarlierTranscript::keep);
        ASSERT_TRUE(refused) << attempt;
        ASSERT_EQ(refused->message, "transcripts refused") << attempt;
        ASSERT_EQ(refused->cause, FailureCause::content) << attempt;
        Statement insert(database, "INSERT INTO app (bundleId, name) VALUES ('com.example', 'Example')");
        insert.insert();
        Statement again(database, "INSERT INTO app (bundleId, name) VALUES ('com.example', 'Example')");
        ASSERT_EQ(again.insert(), -1);
        ASSERT_EQ(again.errorMessage(), "UNIQUE constraint failed: app.bundleId") << attempt;
    }
    stop = true;
    other.join();
}

// Searches and other statements run on threads of their own while the store
// closes under them, round after round. Each either runs on the open
// connection or answers as a store that is not open: none reaches the
// connection once it is freed (the sanitizer build tells such a use).
TEST_F(DatabaseCoreTest, StatementsWhileTheStoreClosesNeverReachTheFreedConnection)
{
    constexpr int rounds = 60;
    for (int round = 0; round < rounds; ++round) {
        Database store(dbPath, keys);
        ASSERT_TRUE(store.isOpen()) << round;
        // Every round leaves rows in the log, which the close writes back.
        ASSERT_TRUE(store.execute("INSERT INTO frame (createdAt, imagePath, width, height, ocrStatus) VALUES "
                                  "('2025-03-07T10:00:00Z', 'a.jpg', 1, 1, 'done'); "
                                  "INSERT INTO ocrContent (frameId, text) VALUES (last_insert_rowid(), 'invoice due'); "
                                  "INSERT INTO audioSegment (startTime, audioPath) VALUES ('2025-03-07T10:00:00Z', 'a'); "
                                  "INSERT INTO transcript (audioSegmentId, startOffset, endOffset, text) "
                                  "VALUES (last_insert_rowid(), 0, 1, 'the invoice is due')"))
            << round;

        std::atomic<bool> closed = false;
        std::atomic<bool> stop = false;
        std::atomic<int> triedAfterClose = 0;
        std::atomic<int> answeredAfterClose = 0;
        const auto reader = [&](int kind) {
            while (!stop) {
                const bool afterClose = closed;
                bool answered = false;
                switch (kind) {
                case 0:
                    answered = !store.searchFrames("invoice due", round % 2 == 0, 20).empty();
                    break;
                case 1:
                    answered = !store.searchTranscripts("invoice", 20).empty();
                    break;
                case 2:
                    answered = store.getFrameCount() > 0;
                    break;
                default:
                    answered = store.execute("SELECT count(*) FROM ocrFts", true);
                    break;
                }
                if (afterClose) {
                    ++triedAfterClose;
                    if (answered)
                        ++answeredAfterClose;
                }
                // Moments without a statement, in which the store can close.
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        };
        std::vector<std::thread> readers;
        for (int kind = 0; kind < 4; ++kind)
            readers.emplace_back(reader, kind);
        // A statement under way keeps the store open; the close is tried until
        // it finds none, while new ones keep coming.
        while (!store.close())
            std::this_thread::yield();
        closed = true;
        while (triedAfterClose < 16)
            std::this_thread::yield();
        stop = true;
        for (std::thread &thread : readers)
            thread.join();
        EXPECT_EQ(answeredAfterClose, 0) << round;
        EXPECT_FALSE(store.isOpen());
        EXPECT_EQ(Statement(store, "SELECT 1").errorMessage(), "the store is not open");
        EXPECT_EQ(Database::Transaction(store).errorMessage(), "the store is not open");
    }
    // What every round wrote was kept.
    Database reopened(dbPath, keys);
    EXPECT_EQ(scalar(reopened, "SELECT count(*) FROM ocrFts WHERE ocrFts MATCH 'invoice'"), rounds);
}

// Another connection holds the file's lock when the store opens, for a moment
// (a reader closing, a log being recovered): the store waits for it and
// opens, rather than staying closed for the whole run.
TEST_F(DatabaseCoreTest, ALockHeldForAMomentAtTheOpenIsWaitedFor)
{
    { Database first(dbPath, keys); }
    const Bytes key = FileIO::readFile(root.path() / ".encryption_key", UINT64_MAX);
    sqlite3 *holder = nullptr;
    ASSERT_EQ(sqlite3_open_v2(dbPath.c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    std::unique_ptr<sqlite3, int (*)(sqlite3 *)> holding(holder, sqlite3_close);
    const std::string pragma = "PRAGMA key = \"x'" + Crypto::toHex(key) + "'\";";
    ASSERT_EQ(sqlite3_exec(holder, pragma.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_FALSE(RawConnection(dbPath, key).canRead()) << "the file is not locked";

    std::thread release([&holding] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        holding.reset();
    });
    ConsoleCapture console;
    Database database(dbPath, keys);
    release.join();
    EXPECT_TRUE(database.isOpen()) << ::testing::PrintToString(console.lines());
    EXPECT_TRUE(console.linesStartingWith("Database could not be read: ").empty());
    EXPECT_EQ(scalar(database, "SELECT count(*) FROM audioSegment"), 0);
}

// A side file of the store in place of its own as a link to a user's file, or
// as a second name of one, keeps the store closed with one line that says
// what was found: the user's file is never opened and stays as it was. A
// store whose folder is reached through a link opens as the folder it leads to.
TEST_F(DatabaseCoreTest, ASideFileThatIsALinkOrASecondNameOfAUsersFileKeepsTheStoreClosed)
{
    { Database first(dbPath, keys); }
    TemporaryDirectory outside;
    const std::filesystem::path notes = outside.path() / "notes.txt";
    const Bytes notesBytes = bytesOf("the user's notes, which no store may write\n");
    FileIO::writeFile(notes, notesBytes, 0644);
    using Plant = void (*)(const std::filesystem::path &to, const std::filesystem::path &at);
    const Plant link = [](const std::filesystem::path &to, const std::filesystem::path &at) {
        std::filesystem::create_symlink(to, at);
    };
    const Plant secondName = [](const std::filesystem::path &to, const std::filesystem::path &at) {
        std::filesystem::create_hard_link(to, at);
    };
    for (const char *side : {"db.sqlite-wal", "db.sqlite-shm", "db.sqlite-journal"}) {
        const std::filesystem::path at = root.path() / side;
        const struct
        {
            const char *what;
            Plant plant;
            std::string why;
        } cases[] = {
            {"a link", link, std::string(side) + " is a link to " + notes.string() + ", not a plain file in the data root"},
            {"a second name", secondName,
             std::string(side) + " has a second name (2 links), not a file of Lumora's own alone"},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(side) + " as " + c.what);
            std::filesystem::remove(at);
            c.plant(notes, at);
            ReadWatch watch(notes);
            ConsoleCapture console;
            {
                Database store(dbPath, keys);
                EXPECT_FALSE(store.isOpen());
            }
            EXPECT_EQ(console.lines(),
                      std::vector<std::string>{"Error opening database at " + dbPath.string() + ": " + c.why});
            EXPECT_EQ(watch.reads(), std::vector<std::string>{});
            std::filesystem::remove(at);
        }
    }
    EXPECT_EQ(FileIO::readFile(notes, UINT64_MAX), notesBytes);

    TemporaryDirectory elsewhere;
    std::filesystem::create_directory_symlink(root.path(), elsewhere.path() / "root");
    Database through(elsewhere.path() / "root" / "db.sqlite", keys);
    EXPECT_TRUE(through.isOpen());
}

// SQLite makes the store's side files by name whenever it needs them, after
// the store was opened: one put in place meanwhile as a second name of a
// user's file is refused there, and said once however often SQLite tries;
// the user's file is never opened or changed.
TEST_F(DatabaseCoreTest, ASideFilePlantedAfterTheOpenIsRefusedWhereSQLiteWouldMakeIt)
{
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(dbPath.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, StoreFileSystem::name()),
              SQLITE_OK);
    const std::unique_ptr<sqlite3, int (*)(sqlite3 *)> connection(raw, sqlite3_close);
    const auto run = [raw](const char *sql) { return sqlite3_exec(raw, sql, nullptr, nullptr, nullptr); };
    // A rollback journal, made and removed by each write.
    ASSERT_EQ(run("PRAGMA journal_mode=DELETE; CREATE TABLE note (text TEXT);"), SQLITE_OK);
    ASSERT_FALSE(std::filesystem::exists(root.path() / "db.sqlite-journal"));

    TemporaryDirectory outside;
    const std::filesystem::path notes = outside.path() / "notes.txt";
    const Bytes notesBytes = bytesOf("the user's notes, which no store may write\n");
    FileIO::writeFile(notes, notesBytes, 0644);
    std::filesystem::create_hard_link(notes, root.path() / "db.sqlite-journal");
    ReadWatch watch(notes);
    ConsoleCapture console;
    EXPECT_NE(run("INSERT INTO note VALUES ('first')"), SQLITE_OK);
    EXPECT_NE(run("INSERT INTO note VALUES ('second')"), SQLITE_OK);
    EXPECT_EQ(console.lines(), std::vector<std::string>{"Database: db.sqlite-journal has a second name (2 links), not a "
                                                        "file of Lumora's own alone"});
    EXPECT_EQ(watch.reads(), std::vector<std::string>{});
    EXPECT_EQ(FileIO::readFile(notes, UINT64_MAX), notesBytes);

    // Once the name is gone, the store is written again.
    std::filesystem::remove(root.path() / "db.sqlite-journal");
    EXPECT_EQ(run("INSERT INTO note VALUES ('third')"), SQLITE_OK);
}

// The store as the program opens it, with a side file put in place once the
// name check before the open has passed (when "Database opened at" is said,
// before SQLite makes or opens any side file): a second name of the user's
// file, or a link to it, is refused where SQLite opens it, the write-ahead
// log's shared index included. The user's file is never opened and keeps
// every byte; once the name is gone, the store opens with all it held.
TEST_F(DatabaseCoreTest, ASideFilePutInPlaceWhileTheStoreOpensIsNeverOpened)
{
    {
        Database first(dbPath, keys);
        ASSERT_TRUE(first.execute("INSERT INTO app (bundleId, name) VALUES ('org.example.editor', 'Editor')"));
    }
    TemporaryDirectory outside;
    const std::filesystem::path notes = outside.path() / "notes.txt";
    Bytes notesBytes;
    for (int line = 0; line < 120; ++line) {
        const Bytes text = bytesOf("line " + std::to_string(line) + " of the user's notes, which no store may write\n");
        notesBytes.insert(notesBytes.end(), text.begin(), text.end());
    }
    FileIO::writeFile(notes, notesBytes, 0644);

    for (const char *side : {"db.sqlite-wal", "db.sqlite-shm", "db.sqlite-journal"}) {
        for (const bool secondName : {true, false}) {
            SCOPED_TRACE(std::string(side) + (secondName ? " as a second name" : " as a link"));
            const std::filesystem::path at = root.path() / side;
            ReadWatch watch(notes);
            std::vector<std::string> lines;
            Console::setSink([&](const std::string &line) {
                lines.push_back(line);
                if (!line.starts_with("Database opened at: "))
                    return;
                if (secondName)
                    std::filesystem::create_hard_link(notes, at);
                else
                    std::filesystem::create_symlink(notes, at);
            });
            {
                Database store(dbPath, keys);
                EXPECT_FALSE(store.isOpen());
            }
            Console::setSink(nullptr);
            EXPECT_EQ(watch.reads(), std::vector<std::string>{});
            EXPECT_EQ(FileIO::readFile(notes, UINT64_MAX), notesBytes);
            const std::string why = secondName ? " has a second name (2 links), not a file of Lumora's own alone"
                                               : " is a link to " + notes.string() + ", not a plain file of Lumora's own";
            EXPECT_TRUE(std::ranges::find(lines, "Database: " + std::string(side) + why) != lines.end())
                << ::testing::PrintToString(lines);
            std::filesystem::remove(at);

            Database again(dbPath, keys);
            EXPECT_TRUE(again.isOpen());
            EXPECT_EQ(scalar(again, "SELECT count(*) FROM app WHERE bundleId = 'org.example.editor'"), 1);
        }
    }
}

// What mends each of SQLite's refusals: what may pass (a lock, a read or
// write error, a full disk) is of the moment, what the file holds is the
// content's, and a refusal SQLite gives only as text names no cause.
TEST(StoreFailureCause, FollowsSQLitesResultCode)
{
    using C = FailureCause;
    const struct
    {
        int code;
        std::optional<FailureCause> cause;
    } cases[] = {
        {SQLITE_BUSY, C::system},        {SQLITE_BUSY_SNAPSHOT, C::system},   {SQLITE_LOCKED, C::system},
        {SQLITE_IOERR, C::system},       {SQLITE_IOERR_READ, C::system},      {SQLITE_IOERR_FSYNC, C::system},
        {SQLITE_FULL, C::system},        {SQLITE_CANTOPEN, C::system},        {SQLITE_READONLY, C::system},
        {SQLITE_NOMEM, C::memory},       {SQLITE_IOERR_NOMEM, C::system},     {SQLITE_CONSTRAINT, C::content},
        {SQLITE_CONSTRAINT_TRIGGER, C::content}, {SQLITE_CONSTRAINT_UNIQUE, C::content}, {SQLITE_CORRUPT, C::content},
        {SQLITE_NOTADB, C::content},     {SQLITE_TOOBIG, C::content},         {SQLITE_MISMATCH, C::content},
        {SQLITE_INTERRUPT, C::cancelled}, {SQLITE_ERROR, std::nullopt},       {SQLITE_MISUSE, std::nullopt},
        {SQLITE_INTERNAL, std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(causeOfStoreResult(c.code), c.cause) << sqlite3_errstr(c.code) << " (" << c.code << ")";
}

// Another program holds the store's write lock past the store's wait: each
// write says that it did not happen, for a cause of the moment, and changes
// nothing; once the lock is released the same writes happen.
TEST_F(DatabaseCoreTest, AWriteWhileAnotherProgramHoldsTheStoreSaysSoWithACauseOfTheMoment)
{
    Database database(dbPath, keys);
    ASSERT_TRUE(database.isOpen());
    sqlite3_busy_timeout(DatabaseTestAccess::connection(database), 50);
    AudioSegmentRecord recording;
    recording.startTime = "2025-03-07T10:00:00Z";
    recording.audioPath = "/nowhere/a-mic.m4a";
    recording.source = "microphone";
    const std::int64_t recordingId = database.insertAudioSegment(recording);
    const std::int64_t job = database.insertTranscriptionJob(recordingId);
    ASSERT_GE(job, 1);
    TranscriptRecord row;
    row.text = "hello";
    const std::string jobStatus = "SELECT status = 'pending' FROM transcriptionJob WHERE id = " + std::to_string(job);
    {
        StoreWriteLock lock(dbPath);
        ASSERT_TRUE(lock.isHeld());
        const std::optional<StoreFailure> stored = database.storeTranscriptPass(recordingId, {row}, Database::EarlierTranscript::replace);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->cause, FailureCause::system) << stored->message;
        EXPECT_EQ(stored->message, "database is locked");
        for (const char *status : {"running", "completed", "failed"}) {
            const std::optional<StoreFailure> marked = database.updateJobStatus(job, status);
            ASSERT_TRUE(marked) << status;
            EXPECT_EQ(marked->cause, FailureCause::system) << status << ": " << marked->message;
        }
        const std::optional<StoreFailure> held = database.holdTranscriptionJob(job, "waits", std::chrono::system_clock::now(), 0);
        ASSERT_TRUE(held);
        EXPECT_EQ(held->cause, FailureCause::system);
        EXPECT_FALSE(database.updateAttendee(SuperAttendee{}));
        EXPECT_EQ(scalar(database, "SELECT count(*) FROM transcript"), 0);
        EXPECT_EQ(scalar(database, jobStatus), 1);
    }
    EXPECT_FALSE(database.storeTranscriptPass(recordingId, {row}, Database::EarlierTranscript::replace));
    EXPECT_FALSE(database.updateJobStatus(job, "completed"));
    EXPECT_EQ(scalar(database, "SELECT count(*) FROM transcript"), 1);
    EXPECT_EQ(scalar(database, "SELECT status = 'completed' FROM transcriptionJob WHERE id = " + std::to_string(job)), 1);
}
