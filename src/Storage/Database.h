#pragma once

#include "Storage/Records.h"

#include "Platform/NormalizedRect.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
class EncryptionKeyManager;
class Statement;

// The one store object: a single SQLCipher connection to "db.sqlite" in the data
// root, keyed with the installation key, with the whole schema. Every subsystem
// works on this connection; the query operations are grouped by topic in the
// Database*.cpp files. The store never throws: failures yield -1, nothing, false,
// 0 or an empty list.
class Database
{
public:
    static Database &shared();

    // A store on another file with another key (tests, tools).
    Database(std::filesystem::path dbPath, EncryptionKeyManager &keys);
    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    // The raw connection in serialized mode; absent when it could not be opened
    // or could not be encrypted. Prefer Statement, which takes connectionLock().
    sqlite3 *db = nullptr;

    const std::filesystem::path &dbPath() const { return m_dbPath; }

    // Runs one or more statements; prints "SQL Error: " and SQLite's message on
    // failure unless ignoreError.
    bool execute(const std::string &sql, bool ignoreError = false);

    // Steps an already bound insert and reads its row id as one operation;
    // -1 when the step did not finish. Neither resets nor finalizes.
    std::int64_t stepAndReturnRowid(sqlite3_stmt *statement);

    // Empties all recorded content; contacts stay.
    void deleteAllContent();

    using Date = std::chrono::system_clock::time_point;

    using Rect = NormalizedRect;

    // One recognised line of a frame with its rectangle.
    struct OcrBound
    {
        std::string text;
        Rect bounds;
    };

    struct ChunkInfo
    {
        std::string chunkPath; // relative to the "chunks" folder, without ".enc"
        int frameCount = 0;
    };

    // A frame waiting to be packed into a video chunk.
    struct UnchunkedFrame
    {
        std::int64_t id = 0;
        std::string imagePath;
        Date createdAt;
        int width = 0;
        int height = 0;
    };

    // What the row purge of a time range removed.
    struct PurgeResult
    {
        std::vector<std::string> framePaths; // image paths of deleted frames that were in no chunk
        std::vector<std::string> chunkPaths; // paths of deleted chunks
        int frameCount = 0;
        int chunkCount = 0;
    };

    // Frames, segments, applications, text rectangles and video chunks.
    std::int64_t upsertApp(const std::string &bundleId, const std::string &name);
    void updateSegmentEndTime(std::int64_t segmentId, Date endTime);
    void insertOcrBounds(std::int64_t frameId, const std::vector<OcrBound> &bounds);
    std::int64_t insertVideoChunk(Date startTime, Date endTime, const std::string &chunkPath, int frameCount);
    void deleteFrame(std::int64_t frameId);

    std::vector<FrameRecord> getRecentFrames(int limit);
    std::vector<FrameRecord> getFramesInRange(Date start, Date end, int limit);
    std::vector<FrameRecord> getFramesBefore(const std::string &createdAt, int limit);
    std::vector<FrameRecord> getFramesAfter(const std::string &createdAt, int limit);
    std::optional<FrameRecord> getFirstFrameForHour(Date date, int hour);
    std::vector<FrameRecord> getPendingOCRFrames(std::int64_t beforeId, Date olderThan, int limit);
    std::optional<FrameRecord> getFrame(std::int64_t id);
    std::optional<FrameRecord> getLatestFrame();

    std::optional<ChunkInfo> getChunkInfo(std::int64_t chunkId);
    std::vector<OcrBound> getOcrBounds(std::int64_t frameId);
    int getPendingOCRFrameCount(Date olderThan);
    std::vector<UnchunkedFrame> getUnchunkedFrames(Date olderThan, Date pendingOlderThan, int limit);
    std::set<std::string> getDatesWithFrames();
    std::set<int> getHoursWithFrames(Date date);

    // Removes the frame and chunk rows of a time range in one transaction and
    // hands back the files to remove. Nothing is removed when any step fails.
    PurgeResult purgeScreenRecordingRows(Date from, Date to);

    // The head of every frame query; the frame reader takes its rows.
    static const char *const frameQueryHead;
    static FrameRecord frameRecord(const Statement &row);

    // Full-text search over recognised screen text and transcripts.
    std::vector<SearchResult> searchFrames(const std::string &query, bool sortByRecent, int limit,
                                           const std::set<std::string> &includedApps = {});
    // The same search on any connection whose statements take `lock` (benchmarks).
    static std::vector<SearchResult> searchFrames(sqlite3 *connection, std::recursive_mutex &lock,
                                                  const std::string &query, bool sortByRecent, int limit,
                                                  const std::set<std::string> &includedApps = {});
    std::vector<TranscriptSearchResult> searchTranscripts(const std::string &query, int limit);

    // Each word of the query as a double-quoted FTS5 string, joined by blanks;
    // empty when the query holds no word. No operator typed by the user survives.
    static std::string escapeFTS5Query(std::string_view query);
    // The direct frame search statement for that many application names (hits
    // without their snippets), and the statement that makes the snippet of one hit.
    static std::string frameSearchStatement(bool sortByRecent, std::size_t appCount);
    static const char *const frameSnippetStatement;

    // Starred moments.
    std::vector<StarredMomentRecord> getStarredMoments(const std::optional<std::string> &before, int limit);
    std::vector<StarredMomentRecord> getStarredMoments(Date onDayOf);
    void deleteStarredMoment(std::int64_t id);

    // Recordings, transcripts and transcription jobs.
    std::vector<std::int64_t> cleanupStuckRecordings();
    std::vector<AudioSegmentRecord> getAudioSegmentsInRange(Date start, Date end);
    std::vector<TranscriptRecord> getTranscripts(std::int64_t audioSegmentId);
    std::int64_t insertTranscriptionJob(std::int64_t audioSegmentId, const std::optional<std::string> &modelId = {},
                                        const std::optional<std::string> &speakerMode = {});
    void updateJobStatus(std::int64_t id, const std::string &status,
                         const std::optional<std::string> &errorMessage = {});
    void deleteAudioSegment(std::int64_t id);
    std::vector<AudioSegmentRecord> getAllMeetingSegments();
    std::vector<AudioSegmentRecord> getAudioSegments(const std::optional<std::string> &before, int limit);
    std::vector<AudioSegmentRecord> getAudioSegments(Date onDayOf);
    std::vector<std::string> getDistinctApps();

    // Readers of "SELECT id, startTime, endTime, audioPath, duration, source,
    // status, isMeeting, meetingApp" rows and of job rows joined with their
    // recording ("j.id, j.audioSegmentId, j.status, j.retryCount, j.errorMessage,
    // j.createdAt, j.startedAt, j.completedAt, a.audioPath, j.modelId, j.speakerMode").
    static AudioSegmentRecord audioSegmentRecord(const Statement &row);
    static TranscriptionJobRecord transcriptionJobRecord(const Statement &row);

    // The super user workspace.
    std::vector<SuperAttendee> getAllAttendees();
    std::map<std::int64_t, std::string> getAllMeetingSummaryNames();
    std::vector<SuperAttendee> getAttendeesForMeeting(std::int64_t audioSegmentId);
    std::vector<SuperSpeakerAttribution> getAttributionsForMeeting(std::int64_t audioSegmentId);
    std::optional<MeetingSummaryRecord> getMeetingSummary(std::int64_t audioSegmentId);
    std::vector<AudioSegmentRecord> getMeetingsForAttendee(std::int64_t attendeeId);
    void setOwnerAttendee(std::int64_t id);
    void deleteAttendee(std::int64_t id);

    // Held by every statement step and for the whole of a transaction, so that
    // another thread's statements never run inside someone else's BEGIN…COMMIT.
    std::recursive_mutex &connectionLock() { return m_connectionLock; }

    // "BEGIN IMMEDIATE TRANSACTION" … "COMMIT" on the shared connection, holding
    // connectionLock() throughout. Rolls back when left without commit().
    class Transaction
    {
    public:
        explicit Transaction(Database &database);
        ~Transaction();
        Transaction(const Transaction &) = delete;
        Transaction &operator=(const Transaction &) = delete;

        bool began() const { return m_began; }
        bool commit();
        void rollback();

    private:
        Database &m_database;
        std::unique_lock<std::recursive_mutex> m_hold;
        bool m_began = false;
        bool m_open = false;
    };

private:
    void openDatabase(EncryptionKeyManager &keys);
    void createTables();
    void closeConnection();
    void markRecordingCompleted(std::int64_t id, double duration);

    std::filesystem::path m_dbPath;
    std::mutex m_insertLock;
    std::recursive_mutex m_connectionLock;
};
