#pragma once

#include "Storage/Records.h"
#include "Storage/StoreFailure.h"
#include "Security/MediaFileNames.h"

#include "Platform/Core/NormalizedRect.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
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
// 0 or an empty list. Every write answers whether it happened; one whose caller
// decides by the cause answers the StoreFailure.
class Database
{
public:
    static Database &shared();
    // The shared store when it has been made, else nothing.
    static Database *sharedIfCreated();

    // A store on another file with another key (tests, tools).
    Database(std::filesystem::path dbPath, EncryptionKeyManager &keys);
    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    // False when the connection could not be opened or could not be encrypted,
    // or once it has closed; every operation then fails. Never waits for the
    // connection, which a long search may hold.
    bool isOpen() const { return m_isOpen.load(); }

    const std::filesystem::path &dbPath() const { return m_dbPath; }

    // Closes the connection, writing the log's pages into the file, once
    // nothing uses the store any more (a quit): every operation then fails,
    // as on a store that never opened. False when it stays open, a statement
    // being still under way.
    bool close();

    // Runs one or more statements; prints "SQL Error: " and SQLite's message on
    // failure unless ignoreError. For the store's own operations, and for tests
    // and tools that shape a store.
    [[nodiscard]] bool execute(const std::string &sql, bool ignoreError = false);

    // What emptying the store did: all or nothing.
    struct ContentDeletion
    {
        // The path of the note of every media file written before the deletion
        // (NotedDeletion::Kind::everything), once the deletion has committed.
        std::optional<std::string> note;
        // SQLite's message when nothing was deleted.
        std::string failure;
        explicit operator bool() const { return note.has_value(); }
    };
    // Empties all recorded content in one transaction; contacts stay. Notes the
    // deletion of every media file written before this moment in the same
    // transaction; the caller removes the files only once this committed and
    // forgets the note after. A statement that fails rolls everything back, and
    // the line printed says why. Needs next to no new space in the file or its
    // log, so that it also runs on a full disk where the log has room left.
    ContentDeletion deleteAllContent();
    // Gives the space of deleted rows back to the file system ("VACUUM"), after a
    // deletion large enough to be worth it and once its files are gone, so that
    // a full disk has room for it. False, with a printed line, when it could not.
    bool compact();

    // A file (or all media) whose rows a deletion has removed and that it has
    // not yet removed itself; the next start finishes what a kill cut short,
    // for the files that no row names by then.
    struct NotedDeletion
    {
        enum class Kind {
            audio,      // a recording's microphone track as its row named it, with its twins
            frame,      // a frame image, relative to the frames folder
            chunk,      // a video chunk, relative to the chunks folder
            everything, // every media file written before the moment in `path` (empty: before the next start)
        };
        std::int64_t id = 0;
        Kind kind = Kind::audio;
        std::string path;
    };
    // None when the store cannot answer.
    std::optional<std::vector<NotedDeletion>> notedDeletions();
    // Once the files are gone. A store that refuses (busy, a full disk) is
    // asked again a few times; false, with a printed line, when it never
    // took it: the next start then finishes the deletion once more.
    bool forgetDeletions(NotedDeletion::Kind kind, const std::vector<std::string> &paths);
    // The path of an everything note for `moment`, and the moment of such a
    // path (none for an empty or unreadable one).
    static std::string deletionMomentText(std::chrono::system_clock::time_point moment);
    static std::optional<std::chrono::system_clock::time_point> deletionMoment(const std::string &path);

    // The data root this store lives in: the folder of its file.
    std::filesystem::path dataRoot() const { return m_dbPath.parent_path(); }
    using Date = std::chrono::system_clock::time_point;

    using Rect = NormalizedRect;
    using OcrBound = ::OcrBound;
    using ChunkInfo = ::ChunkInfo;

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
        std::vector<std::string> framePaths; // image paths of all deleted frames, packed or not
        std::vector<std::string> chunkPaths; // paths of deleted chunks
        int frameCount = 0;
        int chunkCount = 0;
        std::optional<std::string> failure; // nothing was removed, for this reason
    };

    // Which frames the recognised-text writer may overwrite.
    enum class TextOverwrite {
        always,          // the live path: the newest recognition wins
        onlyWhilePending // the backfill: a frame that is no longer "pending" is left alone
    };

    // Frames, segments, applications, text rectangles and video chunks.
    std::int64_t upsertApp(const std::string &bundleId, const std::string &name);
    // A "screenshot" segment of an application that starts and ends at `startTime`.
    std::int64_t insertSegment(std::int64_t appId, Date startTime, const std::optional<std::string> &windowTitle);
    // Whether the row took it (also when there is no such segment).
    [[nodiscard]] bool updateSegmentEndTime(std::int64_t segmentId, Date endTime);
    // A "pending" frame; its row id, or -1.
    std::int64_t insertFrame(Date createdAt, std::int64_t segmentId, const std::string &imagePath, int width,
                             int height);
    // The one writer of recognised text: the frame's text (the lines joined by
    // blanks), its rectangles and its state ("done", or "empty" without lines) in
    // place of whatever it had, in one transaction. True when written; false when
    // any step failed (the frame stays as it was) or, with onlyWhilePending, when
    // the frame had left "pending".
    bool storeRecognizedText(std::int64_t frameId, const std::vector<OcrBound> &lines,
                             TextOverwrite overwrite = TextOverwrite::always);
    // Marks a frame whose picture cannot be read "failed", only while it is
    // "pending"; false, with a printed line, when the store refused.
    [[nodiscard]] bool markOCRFailed(std::int64_t frameId);
    std::int64_t insertVideoChunk(Date startTime, Date endTime, const std::string &chunkPath, int frameCount);
    // Whether a chunk row names this relative path; also true when the store cannot tell.
    bool isChunkPathInUse(const std::string &chunkPath);
    // Points a frame at its place in a chunk: 1 when its row changed, 0 when there
    // is no such frame, -1 on failure.
    int assignFrameToChunk(std::int64_t frameId, std::int64_t chunkId, int frameIndex);
    // Removes a frame with its text and rectangles, all or nothing; whether
    // it happened (also when there was no such frame).
    [[nodiscard]] bool deleteFrame(std::int64_t frameId);

    std::vector<FrameRecord> getRecentFrames(int limit);
    std::vector<FrameRecord> getFramesInRange(Date start, Date end, int limit);
    std::vector<FrameRecord> getFramesBefore(const std::string &createdAt, int limit);
    std::vector<FrameRecord> getFramesAfter(const std::string &createdAt, int limit);
    std::optional<FrameRecord> getFirstFrameForHour(Date date, int hour);
    std::vector<FrameRecord> getPendingOCRFrames(std::int64_t beforeId, Date olderThan, int limit);
    std::optional<FrameRecord> getFrame(std::int64_t id);
    std::optional<FrameRecord> getLatestFrame();
    int getFrameCount();

    std::optional<ChunkInfo> getChunkInfo(std::int64_t chunkId);
    // getChunkInfo() that tells no such row (none, `failure` empty) from a
    // query the store did not answer (none, with `failure` set).
    std::optional<ChunkInfo> getChunkInfo(std::int64_t chunkId, std::optional<StoreFailure> &failure);
    std::vector<OcrBound> getOcrBounds(std::int64_t frameId);
    int getPendingOCRFrameCount(Date olderThan);
    std::vector<UnchunkedFrame> getUnchunkedFrames(Date olderThan, Date pendingOlderThan, int limit);
    std::set<std::string> getDatesWithFrames();
    std::set<int> getHoursWithFrames(Date date);

    // Removes the frame and chunk rows of a time range in one transaction and
    // hands back the files to remove. Nothing is removed when any step fails:
    // the result then holds no file and SQLite's message in `failure`.
    PurgeResult purgeScreenRecordingRows(Date from, Date to);

    // Of these frame image paths, those that a frame captured in [from, to) names,
    // each with whether every frame that names it is already packed into a chunk. Nothing when the
    // store cannot answer (so that no caller takes a file for unnamed).
    std::optional<std::map<std::string, bool>> getFrameImageStates(const std::vector<std::string> &imagePaths,
                                                                   Date from, Date to);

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
    // Transcript rows longer than this many characters get their snippet from
    // transcriptExcerpt rather than from FTS5, whose snippet work grows with
    // the square of a row's matches.
    static constexpr int snippetRowCharacters = 16384;
    // About `tokens` words of `text` from a little before the first word of
    // the query, each word of the query marked ("<mark>…</mark>"), with "..."
    // where words were left out at either end; the first words unmarked when
    // no word matches.
    static std::string transcriptExcerpt(std::string_view text, std::string_view query, int tokens);

    // Each word of the query as a double-quoted FTS5 string, joined by blanks;
    // empty when the query holds no word. No operator typed by the user survives.
    static std::string escapeFTS5Query(std::string_view query);
    // The direct frame search statement for that many application names (hits
    // without their snippets), and the statement that makes the snippet of one hit.
    static std::string frameSearchStatement(bool sortByRecent, std::size_t appCount);
    static const char *const frameSnippetStatement;

    // Starred moments. Inserting takes every field but the id; gives the row id or -1.
    std::int64_t insertStarredMoment(const StarredMomentRecord &moment);
    std::vector<StarredMomentRecord> getStarredMoments(const std::optional<std::string> &before, int limit);
    std::vector<StarredMomentRecord> getStarredMoments(Date onDayOf);
    // Whether it happened (also when there was no such moment), with a printed line when not.
    bool deleteStarredMoment(std::int64_t id);

    // Recordings, transcripts and transcription jobs.
    std::vector<std::int64_t> cleanupStuckRecordings();
    // A recording that begins: its row with the record's startTime, audioPath,
    // source, isMeeting and meetingApp, in status "recording"; the row id, or -1.
    std::int64_t insertAudioSegment(const AudioSegmentRecord &recording);
    // The audioPath of every recording, whatever its status; none when the store
    // cannot answer.
    std::optional<std::vector<std::string>> getAllAudioPaths();
    // The end of a recording: end time, duration and status; whether the row changed.
    bool updateAudioSegment(std::int64_t id, Date endTime, double duration, const std::string &status);
    // Whether a completed recording gets its transcription job with it.
    enum class QueueTranscription { no, yes };
    struct RecordingCompletion
    {
        bool completed = false; // the row reads "completed", with its end and duration
        std::int64_t jobId = -1; // the queued job (defaults of the queue), or -1
    };
    // A recording's end, its duration and status "completed", and with
    // QueueTranscription::yes its pending job, in one transaction: a kill or a
    // failure leaves both or neither, so a completed recording never lacks the
    // job it was given.
    RecordingCompletion completeRecording(std::int64_t id, Date endTime, double duration, QueueTranscription queue);
    // Completed recordings of at least `minimumDuration` seconds that have
    // neither a job nor a transcript (an earlier version's completion cut
    // short before its job), oldest first; empty when the store cannot answer.
    std::vector<std::int64_t> completedRecordingsWithoutJob(double minimumDuration);
    std::vector<AudioSegmentRecord> getAudioSegmentsInRange(Date start, Date end);
    std::optional<AudioSegmentRecord> getAudioSegment(std::int64_t id);
    std::vector<TranscriptRecord> getTranscripts(std::int64_t audioSegmentId);
    std::int64_t insertTranscriptionJob(std::int64_t audioSegmentId, const std::optional<std::string> &modelId = {},
                                        const std::optional<std::string> &speakerMode = {});
    // `errorMessage`: a failed job's reason; a completed job's note of what it
    // was transcribed without (none clears the message). "running" clears
    // the message of a job that waited. None when the row took it (or there
    // is no such job); otherwise why not, and the row is as it was.
    [[nodiscard]] std::optional<StoreFailure> updateJobStatus(std::int64_t id, const std::string &status,
                         const std::optional<std::string> &errorMessage = {});
    int getPendingTranscriptionJobCount();
    // Every "pending" job whose recording row still exists, oldest first (by
    // createdAt), with the recording's audioPath; none when the store cannot
    // answer.
    std::optional<std::vector<TranscriptionJobRecord>> getPendingJobs();
    // A job that waits to be tried again after a failure of the moment, in
    // one statement: "pending", `message` (why it waits) as its errorMessage,
    // when its failures in a row began and how many of them named no cause.
    // None when written; otherwise why not.
    [[nodiscard]] std::optional<StoreFailure> holdTranscriptionJob(std::int64_t id, const std::string &message, std::chrono::system_clock::time_point waitingSince,
                              int failuresWithoutCause);
    // What start-up did with the jobs an earlier process left "running".
    struct RequeueOutcome
    {
        int requeued = 0; // back to "pending"
        std::vector<std::int64_t> failedJobIds; // interrupted too often: "failed" for good
    };
    // The stored reason of a job that failed for its interruptions, from the
    // job row's model (none when the job follows the settings).
    using InterruptedMessage = std::function<std::string(const std::optional<std::string> &modelId)>;
    // Each interruption of a job counts as an attempt (retryCount + 1): a job
    // interrupted for the `maximumAttempts`-th time fails with
    // `interruptedMessage` of its model, the others go back to "pending".
    RequeueOutcome requeueRunningTranscriptionJobs(int maximumAttempts, const InterruptedMessage &interruptedMessage);
    // Whether a pass of transcript rows removes what the recording held before.
    enum class EarlierTranscript { keep, replace };
    // Inserts one pass of transcript rows of a recording (every field of each
    // record but its id and audioSegmentId) in one transaction; with `replace`
    // the recording's earlier rows and their speaker attributions go first,
    // inside the same transaction. None when stored; otherwise the store's
    // failure, and nothing of the pass (nor of the removal) is kept.
    [[nodiscard]] std::optional<StoreFailure> storeTranscriptPass(std::int64_t audioSegmentId, const std::vector<TranscriptRecord> &rows,
                                                   EarlierTranscript earlier);
    // Whether a job of the recording is "pending" or "running"; false when unknown.
    bool hasActiveTranscriptionJob(std::int64_t audioSegmentId);
    // The recording's most recently queued job (highest id), with the
    // recording's audioPath; none without one or when the store cannot answer.
    std::optional<TranscriptionJobRecord> latestTranscriptionJob(std::int64_t audioSegmentId);
    // Removes the recording's rows, noting its files in the same transaction,
    // then, once that committed, its files, then the note (which stays while
    // any of Lumora's files stayed). None when deleted (or there was no such
    // recording); otherwise SQLite's message, with a printed line, and nothing
    // of the recording, rows or files, is removed. `files`, when given,
    // receives what the removal of its files took and left.
    std::optional<std::string> deleteAudioSegment(std::int64_t id, MediaFileNames::Tally *files = nullptr);
    std::vector<AudioSegmentRecord> getAllMeetingSegments();
    std::vector<AudioSegmentRecord> getAudioSegments(const std::optional<std::string> &before, int limit);
    std::vector<AudioSegmentRecord> getAudioSegments(Date onDayOf);
    std::vector<std::string> getDistinctApps();

    // Readers of "SELECT id, startTime, endTime, audioPath, duration, source,
    // status, isMeeting, meetingApp" rows and of job rows joined with their
    // recording ("j.id, j.audioSegmentId, j.status, j.retryCount, j.errorMessage,
    // j.createdAt, j.startedAt, j.completedAt, a.audioPath, j.modelId, j.speakerMode,
    // j.waitingSince, j.failuresWithoutCause").
    // The audioPath they give is where the file lies in this data root, or
    // empty (no file) for a row that leads out of it.
    AudioSegmentRecord audioSegmentRecord(const Statement &row) const;
    TranscriptionJobRecord transcriptionJobRecord(const Statement &row) const;
    // Where the microphone track a row names lies in this data root: found by
    // its day folders and name below the audio folder, so that a copied or
    // moved root reads its own files. A path of another shape is taken below
    // the data root (a relative one from it); one that leads out of the root
    // gives an empty path, which names no file: nothing outside the data root
    // is ever read for a recording.
    std::string recordingPathInRoot(const std::string &audioPath) const;

    // The super user workspace.
    std::vector<SuperAttendee> getAllAttendees();
    std::map<std::int64_t, std::string> getAllMeetingSummaryNames();
    std::vector<SuperAttendee> getAttendeesForMeeting(std::int64_t audioSegmentId);
    std::vector<SuperSpeakerAttribution> getAttributionsForMeeting(std::int64_t audioSegmentId);
    std::optional<MeetingSummaryRecord> getMeetingSummary(std::int64_t audioSegmentId);
    // Stores the analysis of a recording, replacing a former one, with the action
    // items as {"owner": [...], "others": [...]} and `generatedAt` now; true when written.
    bool saveMeetingSummary(std::int64_t audioSegmentId, const std::string &meetingName, const std::string &summary,
                            const std::vector<std::string> &ownerActionItems,
                            const std::vector<std::string> &othersActionItems);
    std::vector<AudioSegmentRecord> getMeetingsForAttendee(std::int64_t attendeeId);
    std::optional<SuperAttendee> getAttendee(std::int64_t id);
    // A new contact with a name and no details; its row id, or -1.
    std::int64_t insertAttendee(const std::string &name, AttendeeRole role);
    // Writes the name and the four details of contact `attendee.id` (an absent
    // detail as NULL) and stamps `updatedAt` with SQLite's own time.
    bool updateAttendee(const SuperAttendee &attendee);
    bool setOwnerAttendee(std::int64_t id);
    bool deleteAttendee(std::int64_t id);
    // Each contact write answers whether it happened, with a printed line when not.
    // Linking twice leaves one link; unlinking what is not linked changes nothing.
    bool linkAttendeeToMeeting(std::int64_t audioSegmentId, std::int64_t attendeeId);
    bool unlinkAttendeeFromMeeting(std::int64_t audioSegmentId, std::int64_t attendeeId);
    // A segment is attributed to at most one contact: a new attribution replaces the old.
    bool attributeTranscript(std::int64_t transcriptId, std::int64_t attendeeId);
    bool removeTranscriptAttribution(std::int64_t transcriptId);

    // An imported audio file: first a "recording" row without end or length, then
    // completed once the file is sealed. The insert gives the row id or -1; the
    // completion is true when it changed that row.
    std::int64_t insertImportedRecording(Date startTime, const std::string &audioPath);
    bool completeImportedRecording(std::int64_t id, Date endTime, double duration);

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
        // SQLite's message for a failed begin or commit, taken before anything
        // else ran on the connection; empty when neither failed.
        const std::string &errorMessage() const { return m_errorMessage; }
        // That failure with its cause.
        StoreFailure failure() const { return {m_errorMessage, causeOfStoreResult(m_errorCode)}; }

    private:
        Database &m_database;
        std::unique_lock<std::recursive_mutex> m_hold;
        bool m_began = false;
        bool m_open = false;
        std::string m_errorMessage;
        int m_errorCode = 0;
    };

private:
    friend class Statement;
    friend struct DatabaseTestAccess; // tests trace the statements the store runs

    // Steps an already bound insert and reads its row id as one operation;
    // -1 when the step did not finish. Neither resets nor finalizes.
    std::int64_t stepAndReturnRowid(sqlite3_stmt *statement);
    bool insertOcrBounds(std::int64_t frameId, const std::vector<OcrBound> &bounds);
    // Inside the caller's transaction: false when a note could not be written.
    bool noteDeletions(NotedDeletion::Kind kind, const std::vector<std::string> &paths);

    // The two shapes of a list by time, newest first: `select` ("SELECT … FROM
    // table ") limited to rows whose `timeColumn` is before the stored text
    // `before` (every row when none), at most `limit`; or to the local day of `date`.
    void readPageBefore(const std::string &select, const char *timeColumn, const std::optional<std::string> &before,
                        int limit, const std::function<void(const Statement &)> &read);
    void readDayOf(const std::string &select, const char *timeColumn, Date date,
                   const std::function<void(const Statement &)> &read);

    void openDatabase(EncryptionKeyManager &keys);
    // False when a step of the schema could not be made, with a printed line.
    bool createTables();
    // Whether `table` has a column named `column`.
    bool hasColumn(const char *table, const char *column);
    void closeConnection();
    [[nodiscard]] bool markRecordingCompleted(std::int64_t id, double duration);
    // The one line a writer prints when it drops rows of a deleted recording.
    static void dropForDeletedRecording(std::int64_t audioSegmentId, const char *what);
    // Runs a write; false, with the line "Database: Could not <what>: " and
    // SQLite's message, when it did not finish.
    static bool ran(Statement &write, const std::string &what);

    // The connection in serialized mode; null when it could not be opened or
    // keyed, or once closed. Read and written only under m_connectionLock: a
    // closing store frees it.
    sqlite3 *m_db = nullptr;
    // Whether m_db is there, for the readers that must not wait for the lock.
    std::atomic<bool> m_isOpen{false};
    std::filesystem::path m_dbPath;
    std::mutex m_insertLock;
    std::recursive_mutex m_connectionLock;
};
