#include "Storage/Database.h"

#include "Platform/Core/Clock.h"
#include "Platform/Core/Console.h"
#include "Security/AppPaths.h"
#include "Security/DatabaseKey.h"
#include "Security/EncryptionKeyManager.h"
#include "Security/StoreFileSystem.h"
#include "Storage/LocalCalendar.h"
#include "Storage/Statement.h"
#include "Storage/TimeFormatting.h"

#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <optional>

namespace {

// One step of the schema: a statement, or a column that older stores lack. A
// column is added only when its table does not have it yet, so a store that is
// already complete runs no ALTER and prints nothing.
struct SchemaStatement
{
    const char *sql;
    const char *table = nullptr;  // with `column`: add the column only where it is missing
    const char *column = nullptr;
};

// The whole schema, in the order it is created and extended on every start. The
// CREATE statements are no-ops once their object exists.
const SchemaStatement schema[] = {
    {"CREATE TABLE IF NOT EXISTS app (id INTEGER PRIMARY KEY AUTOINCREMENT, bundleId TEXT UNIQUE NOT NULL, "
     "name TEXT NOT NULL)"},
    {"CREATE TABLE IF NOT EXISTS videoChunk (id INTEGER PRIMARY KEY AUTOINCREMENT, startTime TEXT NOT NULL, "
     "endTime TEXT NOT NULL, chunkPath TEXT NOT NULL, frameCount INTEGER NOT NULL, "
     "status TEXT DEFAULT 'ready')"},
    {"CREATE INDEX IF NOT EXISTS idx_chunk_startTime ON videoChunk(startTime)"},
    {"CREATE TABLE IF NOT EXISTS segment (id INTEGER PRIMARY KEY AUTOINCREMENT, "
     "type TEXT NOT NULL DEFAULT 'screenshot', appId INTEGER REFERENCES app(id), startTime TEXT NOT NULL, "
     "endTime TEXT NOT NULL, windowTitle TEXT, browserUrl TEXT)"},
    {"CREATE INDEX IF NOT EXISTS idx_segment_startTime ON segment(startTime)"},
    {"CREATE INDEX IF NOT EXISTS idx_segment_appId ON segment(appId)"},
    {"CREATE TABLE IF NOT EXISTS frame (id INTEGER PRIMARY KEY AUTOINCREMENT, createdAt TEXT NOT NULL, "
     "segmentId INTEGER REFERENCES segment(id), imagePath TEXT NOT NULL, width INTEGER, height INTEGER, "
     "ocrStatus TEXT DEFAULT 'pending')"},
    {"CREATE INDEX IF NOT EXISTS idx_frame_createdAt ON frame(createdAt)"},
    {"CREATE INDEX IF NOT EXISTS idx_frame_segmentId ON frame(segmentId, createdAt)"},
    {"ALTER TABLE frame ADD COLUMN chunkId INTEGER REFERENCES videoChunk(id)", "frame", "chunkId"},
    {"ALTER TABLE frame ADD COLUMN frameIndex INTEGER", "frame", "frameIndex"},
    {"CREATE INDEX IF NOT EXISTS idx_frame_chunkId ON frame(chunkId)"},
    {"CREATE TABLE IF NOT EXISTS ocrContent (frameId INTEGER PRIMARY KEY REFERENCES frame(id), "
     "text TEXT NOT NULL)"},
    {"CREATE VIRTUAL TABLE IF NOT EXISTS ocrFts USING fts5(text, content='ocrContent', "
     "content_rowid='frameId')"},
    {"CREATE TABLE IF NOT EXISTS ocrBounds (id INTEGER PRIMARY KEY AUTOINCREMENT, "
     "frameId INTEGER NOT NULL REFERENCES frame(id) ON DELETE CASCADE, text TEXT NOT NULL, "
     "minX REAL NOT NULL, minY REAL NOT NULL, maxX REAL NOT NULL, maxY REAL NOT NULL)"},
    {"CREATE INDEX IF NOT EXISTS idx_ocrBounds_frameId ON ocrBounds(frameId)"},
    {"CREATE TRIGGER IF NOT EXISTS ocrContent_ai AFTER INSERT ON ocrContent BEGIN "
     "INSERT INTO ocrFts(rowid, text) VALUES (NEW.frameId, NEW.text); END"},
    {"CREATE TRIGGER IF NOT EXISTS ocrContent_ad AFTER DELETE ON ocrContent BEGIN "
     "INSERT INTO ocrFts(ocrFts, rowid, text) VALUES('delete', OLD.frameId, OLD.text); END"},
    {"CREATE TRIGGER IF NOT EXISTS ocrContent_au AFTER UPDATE ON ocrContent BEGIN "
     "INSERT INTO ocrFts(ocrFts, rowid, text) VALUES('delete', OLD.frameId, OLD.text); "
     "INSERT INTO ocrFts(rowid, text) VALUES (NEW.frameId, NEW.text); END"},
    {"CREATE TABLE IF NOT EXISTS audioSegment (id INTEGER PRIMARY KEY AUTOINCREMENT, "
     "startTime TEXT NOT NULL, endTime TEXT, audioPath TEXT NOT NULL, duration REAL, "
     "source TEXT NOT NULL DEFAULT 'mic', status TEXT DEFAULT 'recording')"},
    {"CREATE INDEX IF NOT EXISTS idx_audioSegment_startTime ON audioSegment(startTime)"},
    {"CREATE INDEX IF NOT EXISTS idx_audioSegment_status ON audioSegment(status)"},
    {"ALTER TABLE audioSegment ADD COLUMN isMeeting INTEGER DEFAULT 0", "audioSegment", "isMeeting"},
    {"ALTER TABLE audioSegment ADD COLUMN meetingApp TEXT", "audioSegment", "meetingApp"},
    {"CREATE INDEX IF NOT EXISTS idx_audioSegment_isMeeting ON audioSegment(isMeeting)"},
    {"CREATE TABLE IF NOT EXISTS transcript (id INTEGER PRIMARY KEY AUTOINCREMENT, "
     "audioSegmentId INTEGER NOT NULL REFERENCES audioSegment(id) ON DELETE CASCADE, "
     "startOffset REAL NOT NULL, endOffset REAL NOT NULL, text TEXT NOT NULL, confidence REAL, "
     "speaker TEXT DEFAULT 'Speaker')"},
    {"CREATE INDEX IF NOT EXISTS idx_transcript_audioSegmentId ON transcript(audioSegmentId)"},
    {"ALTER TABLE transcript ADD COLUMN speaker TEXT DEFAULT 'Speaker'", "transcript", "speaker"},
    {"CREATE VIRTUAL TABLE IF NOT EXISTS transcriptFts USING fts5(text, content='transcript', "
     "content_rowid='id')"},
    {"CREATE TRIGGER IF NOT EXISTS transcript_ai AFTER INSERT ON transcript BEGIN "
     "INSERT INTO transcriptFts(rowid, text) VALUES (NEW.id, NEW.text); END"},
    {"CREATE TRIGGER IF NOT EXISTS transcript_ad AFTER DELETE ON transcript BEGIN "
     "INSERT INTO transcriptFts(transcriptFts, rowid, text) VALUES('delete', OLD.id, OLD.text); END"},
    {"CREATE TRIGGER IF NOT EXISTS transcript_au AFTER UPDATE ON transcript BEGIN "
     "INSERT INTO transcriptFts(transcriptFts, rowid, text) VALUES('delete', OLD.id, OLD.text); "
     "INSERT INTO transcriptFts(rowid, text) VALUES (NEW.id, NEW.text); END"},
    {"CREATE TABLE IF NOT EXISTS transcriptionJob (id INTEGER PRIMARY KEY AUTOINCREMENT, "
     "audioSegmentId INTEGER NOT NULL REFERENCES audioSegment(id) ON DELETE CASCADE, "
     "status TEXT NOT NULL DEFAULT 'pending', retryCount INTEGER DEFAULT 0, errorMessage TEXT, "
     "createdAt TEXT NOT NULL, startedAt TEXT, completedAt TEXT)"},
    {"CREATE INDEX IF NOT EXISTS idx_transcriptionJob_status ON transcriptionJob(status)"},
    {"CREATE INDEX IF NOT EXISTS idx_transcriptionJob_audioSegmentId ON transcriptionJob(audioSegmentId)"},
    {"CREATE TABLE IF NOT EXISTS superAttendee (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, "
     "title TEXT, organization TEXT, personalInterests TEXT, notes TEXT, "
     "isOwner INTEGER NOT NULL DEFAULT 0, createdAt TEXT NOT NULL DEFAULT (datetime('now')), "
     "updatedAt TEXT NOT NULL DEFAULT (datetime('now')))"},
    {"ALTER TABLE superAttendee ADD COLUMN isOwner INTEGER NOT NULL DEFAULT 0", "superAttendee", "isOwner"},
    {"CREATE INDEX IF NOT EXISTS idx_superAttendee_name ON superAttendee(name)"},
    {"ALTER TABLE transcriptionJob ADD COLUMN modelId TEXT", "transcriptionJob", "modelId"},
    {"ALTER TABLE transcriptionJob ADD COLUMN speakerMode TEXT", "transcriptionJob", "speakerMode"},
    {"ALTER TABLE transcriptionJob ADD COLUMN waitingSince TEXT", "transcriptionJob", "waitingSince"},
    {"ALTER TABLE transcriptionJob ADD COLUMN failuresWithoutCause INTEGER NOT NULL DEFAULT 0", "transcriptionJob",
     "failuresWithoutCause"},
    {"CREATE TABLE IF NOT EXISTS superMeetingAttendee (id INTEGER PRIMARY KEY AUTOINCREMENT, "
     "audioSegmentId INTEGER NOT NULL REFERENCES audioSegment(id) ON DELETE CASCADE, "
     "attendeeId INTEGER NOT NULL REFERENCES superAttendee(id) ON DELETE CASCADE, "
     "UNIQUE(audioSegmentId, attendeeId))"},
    {"CREATE INDEX IF NOT EXISTS idx_superMeetingAttendee_segment ON superMeetingAttendee(audioSegmentId)"},
    {"CREATE INDEX IF NOT EXISTS idx_superMeetingAttendee_attendee ON superMeetingAttendee(attendeeId)"},
    {"CREATE TABLE IF NOT EXISTS superSpeakerAttribution (id INTEGER PRIMARY KEY AUTOINCREMENT, "
     "transcriptId INTEGER NOT NULL REFERENCES transcript(id) ON DELETE CASCADE, "
     "attendeeId INTEGER NOT NULL REFERENCES superAttendee(id) ON DELETE CASCADE, "
     "UNIQUE(transcriptId))"},
    {"CREATE INDEX IF NOT EXISTS idx_superSpeakerAttribution_transcript ON "
     "superSpeakerAttribution(transcriptId)"},
    {"CREATE INDEX IF NOT EXISTS idx_superSpeakerAttribution_attendee ON "
     "superSpeakerAttribution(attendeeId)"},
    {"CREATE TABLE IF NOT EXISTS superMeetingSummary (id INTEGER PRIMARY KEY AUTOINCREMENT, "
     "audioSegmentId INTEGER NOT NULL REFERENCES audioSegment(id) ON DELETE CASCADE, "
     "meetingName TEXT NOT NULL, summary TEXT NOT NULL, actionItems TEXT NOT NULL, "
     "generatedAt TEXT NOT NULL DEFAULT (datetime('now')), UNIQUE(audioSegmentId))"},
    {"CREATE INDEX IF NOT EXISTS idx_superMeetingSummary_segment ON superMeetingSummary(audioSegmentId)"},
    {"CREATE TABLE IF NOT EXISTS starredMoment (id INTEGER PRIMARY KEY AUTOINCREMENT, "
     "timestamp TEXT NOT NULL, frameId INTEGER, appName TEXT, windowTitle TEXT, note TEXT, "
     "createdAt TEXT NOT NULL DEFAULT (datetime('now')))"},
    {"CREATE INDEX IF NOT EXISTS idx_starredMoment_timestamp ON starredMoment(timestamp)"},
};
static_assert(std::size(schema) == 52);

// An index of our own beside the schema, for the question the backfill asks of a
// store of a million frames: which frames still wait for recognition. It covers
// only those rows (id and time), so it costs next to nothing to keep, and the
// count and the selection read a handful of its pages instead of the whole frame
// table while they hold the connection. (Frames not yet packed into a chunk are
// found through idx_frame_chunkId, which holds them as its NULL range.)
const char *const workingIndexes[] = {
    "CREATE INDEX IF NOT EXISTS partial_frame_pendingOcr ON frame(id, createdAt) WHERE ocrStatus = 'pending'",
};

// The files of deletions under way: a deletion notes them in the transaction
// that removes their rows and forgets them once they are gone, so the next
// start finishes a deletion that a kill cut short (see Database::NotedDeletion).
const char *const workingTables[] = {
    "CREATE TABLE IF NOT EXISTS pendingDeletion (id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, "
    "path TEXT NOT NULL)",
};

// Times that an earlier version stored in SQLite's own form ("2025-03-07
// 10:00:42", the launch repair's recording ends), rewritten in the one stored
// form: ranges compare times as text, and the blank sorts before the "T".
const char *const storedTimeMends[] = {
    "UPDATE audioSegment SET endTime = strftime('%Y-%m-%dT%H:%M:%SZ', endTime) "
    "WHERE endTime GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]'",
};

// The page cache, in KiB (a negative cache_size is a size, not a page count).
// Every page that leaves it is decrypted again on its next read, and searching
// the text index of a large store touches tens of megabytes: the library's 2 MB
// default makes an encrypted search markedly slower than a plain one. The cache
// grows only as pages are read, up to this size.
constexpr int pageCacheKiB = 64 * 1024;
// How long a statement waits for a lock that another connection holds to the
// file: a reader that closes takes the file's lock for a moment, and a
// connection that opens after a process that ended without closing it first
// recovers the log.
constexpr int busyTimeoutMilliseconds = 5000;

// The line for a store whose first read failed, after the key was applied. A
// key that does not open the file shows as "not a database"; a file that the
// key opens but that is damaged, or that cannot be read at all, is told as
// what it is, not as a failed encryption.
std::string firstReadFailure(sqlite3 *db)
{
    const std::string message = sqlite3_errmsg(db);
    switch (sqlite3_errcode(db) & 0xff) {
    case SQLITE_NOTADB:
        return "Database encryption failed: " + message;
    case SQLITE_CORRUPT:
        return "Database file is damaged: " + message;
    default:
        return "Database could not be read: " + message;
    }
}

} // namespace

namespace {
std::atomic<Database *> sharedStore{nullptr};
} // namespace

Database &Database::shared()
{
    static Database database(AppPaths::dataRoot() / "db.sqlite", EncryptionKeyManager::shared());
    // Published once, when it is made, for the shutdown to find.
    [[maybe_unused]] static const bool published = (sharedStore.store(&database), true);
    return database;
}

Database *Database::sharedIfCreated()
{
    return sharedStore.load();
}

bool Database::close()
{
    std::lock_guard hold(m_connectionLock);
    if (!m_db)
        return true;
    if (sqlite3_close(m_db) != SQLITE_OK)
        return false;
    m_db = nullptr;
    m_isOpen = false;
    return true;
}

Database::Database(std::filesystem::path dbPath, EncryptionKeyManager &keys) : m_dbPath(std::move(dbPath))
{
    openDatabase(keys);
    // A store whose schema could not be made (a lock held by another program
    // past the wait, a full disk, a read error) stays closed for this run, as
    // one that did not open: its operations fail for what may pass and are
    // tried again, rather than each meeting a missing table or column.
    if (m_isOpen && !createTables())
        closeConnection();
}

Database::~Database()
{
    closeConnection();
}

void Database::closeConnection()
{
    std::lock_guard hold(m_connectionLock);
    m_isOpen = false;
    if (m_db) {
        sqlite3_close(m_db);
        m_db = nullptr;
    }
}

void Database::openDatabase(EncryptionKeyManager &keys)
{
    // A store file that is a link, or a second name of another file, may be
    // any of the user's files, which SQLite would write and truncate: the
    // store stays closed, and nothing of that file is opened.
    if (const std::optional<std::string> why = AppPaths::whyStoreFilesUnusable(m_dbPath.parent_path())) {
        Console::print("Error opening database at " + m_dbPath.string() + ": " + *why);
        return;
    }
    // SQLite follows no link on the way to the store or its side files, nor
    // in their place, and opens each of them only as a file of its own alone
    // (StoreFileSystem), also where it makes them long after this open.
    const std::filesystem::path opened = StoreFileSystem::pathToOpen(m_dbPath);
    if (sqlite3_open_v2(opened.c_str(), &m_db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
                        StoreFileSystem::name()) != SQLITE_OK) {
        Console::print("Error opening database at " + m_dbPath.string() + ": " +
                       (m_db ? sqlite3_errmsg(m_db) : "out of memory"));
        closeConnection();
        return;
    }
    Console::print("Database opened at: " + m_dbPath.string());
    // Before the first read: a lock held for a moment then must not keep the
    // store closed for the whole run.
    sqlite3_busy_timeout(m_db, busyTimeoutMilliseconds);

    // Without the key, or with a library that does not encrypt, the store stays
    // closed: nothing is ever written to the file in the clear.
    const std::optional<Crypto::Key> key = keys.getKey();
    if (!key) {
        Console::print("Database encryption failed: the installation key is not available");
        closeConnection();
        return;
    }
    if (!DatabaseKey::apply(m_db, *key)) {
        Console::print(std::string("Database encryption failed: ") + sqlite3_errmsg(m_db));
        closeConnection();
        return;
    }
    bool cipherActive = false;
    {
        Statement version(*this, "PRAGMA cipher_version");
        cipherActive = version && version.next() && !version.columnText(0).empty();
    }
    if (!cipherActive) {
        Console::print("Database encryption failed: the cipher is not active");
        closeConnection();
        return;
    }
    // A key that does not open an existing file shows only at the first read: the
    // store then stays closed rather than failing every statement.
    if (!execute("SELECT count(*) FROM sqlite_master", true)) {
        Console::print(firstReadFailure(m_db));
        closeConnection();
        return;
    }
    Console::print("Database encryption enabled");
    m_isOpen = true;

    // Both are settings of this connection's speed alone: without them the
    // store works, in the rollback journal or with the library's small cache.
    if (!execute("PRAGMA journal_mode=WAL"))
        Console::print("Database: The write-ahead log could not be turned on; the store works with its rollback journal");
    if (!execute("PRAGMA cache_size=-" + std::to_string(pageCacheKiB)))
        Console::print("Database: The page cache could not be enlarged; the store works with the default one");
}

bool Database::createTables()
{
    const auto made = [this](const char *sql) {
        if (execute(sql))
            return true;
        Console::print(std::string("Database: The schema could not be made; the store stays closed for this run: ") +
                       sqlite3_errmsg(m_db));
        return false;
    };
    for (const SchemaStatement &statement : schema) {
        if (statement.column && hasColumn(statement.table, statement.column))
            continue;
        if (!made(statement.sql))
            return false;
    }
    for (const char *index : workingIndexes)
        if (!made(index))
            return false;
    for (const char *table : workingTables)
        if (!made(table))
            return false;
    // A mend that could not run now leaves times in the older form, which
    // ranges still find by their date; it runs again at the next start.
    for (const char *mend : storedTimeMends)
        if (!execute(mend))
            Console::print("Database: Stored times in an older form are mended at the next start");
    return true;
}

bool Database::hasColumn(const char *table, const char *column)
{
    Statement query(*this, "SELECT 1 FROM pragma_table_info(?) WHERE name = ?");
    if (!query)
        return false;
    query.bind(1, table).bind(2, column);
    return query.next();
}

bool Database::execute(const std::string &sql, bool ignoreError)
{
    std::lock_guard hold(m_connectionLock);
    if (!m_db)
        return false;
    char *message = nullptr;
    const int result = sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &message);
    if (result == SQLITE_OK)
        return true;
    if (message && !ignoreError)
        Console::print(std::string("SQL Error: ") + message);
    sqlite3_free(message);
    return false;
}

bool Database::ran(Statement &write, const std::string &what)
{
    if (write && write.run())
        return true;
    Console::print("Database: Could not " + what + ": " + write.errorMessage());
    return false;
}

std::int64_t Database::stepAndReturnRowid(sqlite3_stmt *statement)
{
    std::lock_guard hold(m_connectionLock);
    std::lock_guard insert(m_insertLock);
    if (sqlite3_step(statement) != SQLITE_DONE)
        return -1;
    return sqlite3_last_insert_rowid(m_db);
}

void Database::readPageBefore(const std::string &select, const char *timeColumn,
                              const std::optional<std::string> &before, int limit,
                              const std::function<void(const Statement &)> &read)
{
    const std::string column(timeColumn);
    Statement query(*this, select + (before ? "WHERE " + column + " < ? " : std::string()) + "ORDER BY " + column +
                               " DESC LIMIT ?");
    if (!query)
        return;
    int parameter = 1;
    if (before)
        query.bind(parameter++, *before);
    query.bind(parameter, limit);
    while (query.next())
        read(query);
}

void Database::readDayOf(const std::string &select, const char *timeColumn, Date date,
                         const std::function<void(const Statement &)> &read)
{
    const auto day = LocalCalendar::dayBounds(date);
    if (!day)
        return;
    const std::string column(timeColumn);
    Statement query(*this, select + "WHERE " + column + " >= ? AND " + column + " < ? ORDER BY " + column + " DESC");
    if (!query)
        return;
    query.bind(1, TimeFormatting::iso8601(day->first)).bind(2, TimeFormatting::iso8601(day->second));
    while (query.next())
        read(query);
}

namespace {

// The tables Delete All empties, children first. The contacts stay.
const char *const recordedContentTables[] = {"ocrContent", "ocrBounds", "frame", "videoChunk", "segment", "app",
                                             "superSpeakerAttribution", "superMeetingAttendee",
                                             "superMeetingSummary", "transcript", "transcriptionJob",
                                             "audioSegment", "starredMoment"};

// A full-text index with the trigger that deletes a row's words when its row goes.
struct TextIndex
{
    const char *index;
    const char *deleteTrigger;
};
const TextIndex textIndexes[] = {{"ocrFts", "ocrContent_ad"}, {"transcriptFts", "transcript_ad"}};

} // namespace

Database::ContentDeletion Database::deleteAllContent()
{
    // The note carries its moment: what is recorded after it, before the next
    // start finishes a deletion cut short, is not the deletion's to remove.
    const std::string moment = deletionMomentText(Clock::system().now());
    // Held throughout, so that no other writer runs with the settings below.
    std::lock_guard hold(m_connectionLock);
    std::optional<std::string> failure;
    // Each step either runs or names why; the first that fails rolls all back.
    const auto run = [&](const std::string &sql) {
        if (failure)
            return;
        Statement statement(*this, sql);
        if (!statement || !statement.run())
            failure = statement.errorMessage();
    };
    // What the deletion writes must fit where a full disk has room: in the log,
    // whose pages, once all in the file, are written again from its beginning
    // in the space it already takes. So the log is brought into the file first,
    // and the deletion writes next to nothing (below): the tables are emptied
    // whole, and their freed pages are not overwritten with zeros one by one,
    // which would write as much as the store holds. compact() then drops those
    // pages from the file once the media has made room for it.
    // Without it the deletion may still fit; when it does not, it says why.
    if (!execute("PRAGMA wal_checkpoint", true))
        Console::print(std::string("Database: The log could not be written into the file before the deletion: ") +
                       sqlite3_errmsg(m_db));
    std::optional<int> secureDelete;
    {
        Statement setting(*this, "PRAGMA secure_delete");
        if (setting && setting.next())
            secureDelete = setting.columnInt(0);
    }
    if (!execute("PRAGMA secure_delete = FAST", true))
        Console::print("Database: Deleted rows are overwritten one by one, which needs more room");
    {
        Transaction transaction(*this);
        if (!transaction.began())
            failure = transaction.errorMessage();
        if (!failure && !noteDeletions(NotedDeletion::Kind::everything, {moment}))
            failure = sqlite3_errmsg(m_db);
        // Without their delete triggers the tables are emptied whole, their pages
        // handed to the free list, rather than row by row, each row's words
        // written into the index as deleted. The indexes are then emptied at
        // once and the triggers put back, all inside the transaction.
        std::vector<std::string> triggers;
        for (const TextIndex &index : textIndexes) {
            if (failure)
                break;
            Statement trigger(*this, "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?");
            const int answer = trigger ? trigger.bind(1, index.deleteTrigger).step() : SQLITE_ERROR;
            if (answer == SQLITE_ROW) {
                triggers.push_back(trigger.columnText(0));
                run(std::string("DROP TRIGGER ") + index.deleteTrigger);
            } else if (answer != SQLITE_DONE) {
                failure = trigger.errorMessage();
            }
        }
        for (const char *table : recordedContentTables)
            run(std::string("DELETE FROM ") + table);
        for (const TextIndex &index : textIndexes)
            run(std::string("INSERT INTO ") + index.index + "(" + index.index + ") VALUES ('delete-all')");
        for (const std::string &trigger : triggers)
            run(trigger);
        if (!failure && !transaction.commit())
            failure = transaction.errorMessage();
    }
    if (secureDelete && !execute("PRAGMA secure_delete = " + std::to_string(*secureDelete), true))
        Console::print("Database: The setting for overwriting deleted rows is back at its default at the next start");
    if (failure) {
        Console::print("Database: Could not delete all content (" + *failure + "); nothing was deleted");
        return {std::nullopt, *failure};
    }
    // Rows only: the files are the caller's, which says what became of them.
    Console::print("Database: Deleted the rows of all recorded content");
    return {moment, {}};
}

bool Database::compact()
{
    std::lock_guard hold(m_connectionLock);
    if (!m_db)
        return false;
    if (sqlite3_exec(m_db, "VACUUM", nullptr, nullptr, nullptr) == SQLITE_OK)
        return true;
    Console::print(std::string("Database: Could not give the space of deleted rows back: ") + sqlite3_errmsg(m_db));
    return false;
}

Database::Transaction::Transaction(Database &database) : m_database(database), m_hold(database.connectionLock())
{
    m_began = m_open = database.execute("BEGIN IMMEDIATE TRANSACTION");
    if (!m_began) {
        m_errorMessage = database.m_db ? sqlite3_errmsg(database.m_db) : "the store is not open";
        m_errorCode = database.m_db ? sqlite3_extended_errcode(database.m_db) : SQLITE_CANTOPEN;
    }
}

Database::Transaction::~Transaction()
{
    if (m_open)
        rollback();
}

bool Database::Transaction::commit()
{
    if (!m_open)
        return false;
    if (!m_database.execute("COMMIT")) {
        m_errorMessage = sqlite3_errmsg(m_database.m_db);
        m_errorCode = sqlite3_extended_errcode(m_database.m_db);
        rollback();
        return false;
    }
    m_open = false;
    return true;
}

void Database::Transaction::rollback()
{
    if (!m_open)
        return;
    m_open = false;
    // SQLite has rolled back by itself after some failures (a full disk): a
    // second rollback would only bury the real error under "no transaction is active".
    // A rollback that fails leaves the connection in the transaction, which
    // SQLite ends itself once the connection closes; nothing was committed.
    if (m_database.m_db && sqlite3_get_autocommit(m_database.m_db) == 0 && !m_database.execute("ROLLBACK"))
        Console::print("Database: Could not roll a transaction back: " + std::string(sqlite3_errmsg(m_database.m_db)));
}
