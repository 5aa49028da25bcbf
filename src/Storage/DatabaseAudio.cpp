// Recordings, transcripts and transcription jobs, and the launch repair of
// recordings that were interrupted.
#include "Storage/Database.h"

#include "Platform/Core/Clock.h"
#include "Platform/Core/ConfinedFileSource.h"
#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/Console.h"
#include "Platform/Media/AudioFileError.h"
#include "Platform/Media/AudioFileInfo.h"
#include "Security/MediaFileNames.h"
#include "Storage/Statement.h"
#include "Storage/TimeFormatting.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace {

// A job row with its recording's audioPath, as transcriptionJobRecord reads it.
constexpr const char *jobWithAudioPath =
    "SELECT j.id, j.audioSegmentId, j.status, j.retryCount, j.errorMessage, j.createdAt, "
    "j.startedAt, j.completedAt, a.audioPath, j.modelId, j.speakerMode, j.waitingSince, j.failuresWithoutCause "
    "FROM transcriptionJob j JOIN audioSegment a ON a.id = j.audioSegmentId ";

const char *const recordingColumns =
    "SELECT id, startTime, endTime, audioPath, duration, source, status, isMeeting, meetingApp ";

std::vector<AudioSegmentRecord> readRecordings(const Database &database, Statement &query)
{
    std::vector<AudioSegmentRecord> recordings;
    while (query.next())
        recordings.push_back(database.audioSegmentRecord(query));
    return recordings;
}

bool endsWith(const std::string &text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A stored start time, with or without a fraction of a second.
std::optional<Database::Date> parseStartTime(const std::string &text)
{
    if (text.size() > 20 && text[19] == '.') {
        std::size_t end = 20;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9')
            ++end;
        if (end > 20) {
            if (const auto whole = TimeFormatting::parseIso8601(text.substr(0, 19) + text.substr(end))) {
                const double fraction = std::stod("0" + text.substr(19, end - 19));
                return *whole + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                    std::chrono::duration<double>(fraction));
            }
        }
    }
    return TimeFormatting::parseIso8601(text);
}

// The plain file at `path` below the data root `root`, reached from the root
// without following a link; none when nothing is there, something else is, or
// its way passes through a link (what lies behind one is none of this root's).
// A look that fails otherwise is thrown: what lies there is unknown.
std::optional<ConfinedEntry> fileInRoot(const std::filesystem::path &root, const std::string &path)
{
    const std::filesystem::path relative =
        std::filesystem::path(path).lexically_normal().lexically_relative(root.lexically_normal());
    if (relative.empty() || !ConfinedFolder::isInside(relative))
        return std::nullopt;
    try {
        std::optional<ConfinedEntry> entry = ConfinedFolder(root).entry(relative);
        if (entry && entry->type == ConfinedEntry::Type::file)
            return entry;
    } catch (const ConfinedFileError &refusal) {
        if (refusal.isFailedLook())
            throw;
    }
    return std::nullopt;
}

// The length of the plain track at `path` below the data root `root`, read
// through the descriptor it was opened as, from the root down; none when its
// bytes state none. A track that has another name too may be any of the
// user's files: it is refused by its name and never opened. A look or open
// that fails otherwise than with "nothing there" is thrown, and so is a length
// that could not be read (AudioFileError).
std::optional<double> trackDuration(const std::filesystem::path &root, const std::string &path)
{
    const std::filesystem::path relative =
        std::filesystem::path(path).lexically_normal().lexically_relative(root.lexically_normal());
    if (relative.empty() || !ConfinedFolder::isInside(relative))
        return std::nullopt;
    try {
        std::optional<ConfinedFile> file =
            ConfinedFolder(root).openOwnFileIfPresent(relative, std::numeric_limits<std::uint64_t>::max());
        if (!file)
            return std::nullopt;
        return AudioFileInfo::duration(std::make_shared<ConfinedFileSource>(std::move(*file)));
    } catch (const ConfinedFileError &refusal) {
        if (refusal.isFailedLook())
            throw;
        return std::nullopt;
    }
}

} // namespace

std::string Database::recordingPathInRoot(const std::string &audioPath) const
{
    if (const std::optional<std::string> key = MediaFileNames::recordingKey(audioPath))
        return (dataRoot() / "audio" / *key).string();
    // Any other path is taken below this data root (a relative one from it),
    // and names no file when it leads out of it.
    const std::filesystem::path root = dataRoot().lexically_normal();
    const std::filesystem::path path = (root / audioPath).lexically_normal();
    const std::filesystem::path inside = path.lexically_relative(root);
    if (audioPath.empty() || inside.empty() || !ConfinedFolder::isInside(inside))
        return {};
    return path.string();
}

AudioSegmentRecord Database::audioSegmentRecord(const Statement &row) const
{
    AudioSegmentRecord recording;
    recording.id = row.columnInt64(0);
    recording.startTime = row.columnText(1);
    recording.endTime = row.optionalText(2);
    recording.audioPath = recordingPathInRoot(row.columnText(3));
    recording.duration = row.optionalDouble(4);
    recording.source = row.columnText(5);
    recording.status = row.columnText(6);
    recording.isMeeting = row.columnInt(7) != 0;
    recording.meetingApp = row.optionalText(8);
    return recording;
}

TranscriptionJobRecord Database::transcriptionJobRecord(const Statement &row) const
{
    TranscriptionJobRecord job;
    job.id = row.columnInt64(0);
    job.audioSegmentId = row.columnInt64(1);
    job.status = row.columnText(2);
    job.retryCount = row.columnInt(3);
    job.errorMessage = row.optionalText(4);
    job.createdAt = row.columnText(5);
    job.startedAt = row.optionalText(6);
    job.completedAt = row.optionalText(7);
    job.audioPath = recordingPathInRoot(row.columnText(8));
    job.modelId = row.optionalText(9);
    job.speakerMode = row.optionalText(10);
    if (const std::optional<std::string> since = row.optionalText(11))
        job.waitingSince = TimeFormatting::parseIso8601(*since);
    job.failuresWithoutCause = row.columnInt(12);
    return job;
}

std::vector<std::int64_t> Database::cleanupStuckRecordings()
{
    struct Stuck
    {
        std::int64_t id;
        std::string audioPath; // in this data root; empty when the row names no file there
        std::string startTime;
    };
    std::vector<Stuck> stuck;
    {
        Statement query(*this, "SELECT id, audioPath, startTime FROM audioSegment "
                               "WHERE status IN ('recording', 'failed')");
        if (!query)
            return {};
        while (query.next())
            stuck.push_back({query.columnInt64(0), recordingPathInRoot(query.columnText(1)), query.columnText(2)});
    }
    if (stuck.empty())
        return {};
    Console::print("Database: Found " + std::to_string(stuck.size()) + " stuck recordings, cleaning up...");

    std::vector<std::int64_t> completed;
    for (const Stuck &recording : stuck) {
        // The row names the microphone track; the system track differs only in its suffix.
        std::vector<std::string> candidates;
        if (!recording.audioPath.empty()) {
            candidates = {recording.audioPath, recording.audioPath + ".enc"};
            const std::string systemTrack = replaceAll(recording.audioPath, "-mic.m4a", "-system.m4a");
            if (systemTrack != recording.audioPath) {
                candidates.push_back(systemTrack);
                candidates.push_back(systemTrack + ".enc");
            }
        }

        bool anyFileFound = false;
        bool durationKnown = false;
        double bestDuration = 0;
        // A track that could not be looked at may hold the recording: it stays
        // as it is, said with why, and is looked at again at the next start.
        std::optional<std::string> unlooked;
        for (const std::string &candidate : candidates) {
            try {
                const std::optional<ConfinedEntry> file = fileInRoot(dataRoot(), candidate);
                if (!file)
                    continue;
                anyFileFound = true;
                if (!endsWith(candidate, ".enc")) {
                    const std::optional<double> length = trackDuration(dataRoot(), candidate);
                    if (length && std::isfinite(*length) && *length > 1) {
                        bestDuration = durationKnown ? std::max(bestDuration, *length) : *length;
                        durationKnown = true;
                    }
                    continue;
                }
                if (durationKnown)
                    continue;
                // A sealed file cannot be opened here: its last write marks the end of the recording.
                const std::optional<Date> start = parseStartTime(recording.startTime);
                if (!start)
                    continue;
                const double estimate = std::chrono::duration<double>(file->modified - *start).count();
                if (estimate > 1) {
                    bestDuration = estimate;
                    durationKnown = true;
                }
            } catch (const ConfinedFileError &refusal) {
                if (!unlooked)
                    unlooked = refusal.what();
            } catch (const AudioFileError &unread) {
                // A length that could not be read (a read that failed now,
                // memory, the codecs) is unknown, never 0: the recording
                // waits for the start that can read it.
                if (!unlooked)
                    unlooked = std::string("the length of ") + candidate + " could not be read: " + unread.what();
            }
        }

        const std::string id = std::to_string(recording.id);
        if (unlooked) {
            Console::print("Database: Left stuck recording ID " + id + " as it is: " + *unlooked +
                           "; it is looked at again at the next start");
        } else if (durationKnown) {
            if (markRecordingCompleted(recording.id, bestDuration)) {
                completed.push_back(recording.id);
                Console::print("Database: Recovered stuck recording ID " + id + " with duration " +
                               std::to_string(std::int64_t(bestDuration)) + "s");
            }
        } else if (anyFileFound) {
            if (markRecordingCompleted(recording.id, 0)) {
                completed.push_back(recording.id);
                Console::print("Database: Recovered stuck recording ID " + id + " (unknown duration)");
            }
        } else {
            Statement fail(*this, "UPDATE audioSegment SET status = 'failed', endTime = startTime, duration = 0 "
                                  "WHERE id = ?");
            fail.bind(1, recording.id);
            if (ran(fail, "mark stuck recording ID " + id + " as failed; it is looked at again at the next start"))
                Console::print("Database: Marked stuck recording ID " + id + " as failed (no files found)");
        }
    }
    return completed;
}

void Database::dropForDeletedRecording(std::int64_t audioSegmentId, const char *what)
{
    Console::print(std::string("Database: Recording ") + std::to_string(audioSegmentId) + " was deleted; its " + what +
                   " is not stored");
}

bool Database::markRecordingCompleted(std::int64_t id, double duration)
{
    // SQLite computes the end from the stored start, written in the form of
    // every other stored time, so that ranges compare it with them as text.
    Statement update(*this, "UPDATE audioSegment SET status = 'completed', duration = ?, "
                            "endTime = strftime('%Y-%m-%dT%H:%M:%SZ', startTime, '+' || ? || ' seconds') WHERE id = ?");
    update.bind(1, duration).bind(2, int(duration)).bind(3, id);
    return ran(update, "complete stuck recording ID " + std::to_string(id) + "; it is looked at again at the next start");
}

std::int64_t Database::insertAudioSegment(const AudioSegmentRecord &recording)
{
    Statement insert(*this, "INSERT INTO audioSegment (startTime, audioPath, source, status, isMeeting, meetingApp) "
                            "VALUES (?, ?, ?, 'recording', ?, ?)");
    if (!insert)
        return -1;
    insert.bind(1, recording.startTime)
        .bind(2, recording.audioPath)
        .bind(3, recording.source)
        .bind(4, recording.isMeeting ? 1 : 0)
        .bind(5, recording.meetingApp);
    return insert.insert();
}

std::optional<std::vector<std::string>> Database::getAllAudioPaths()
{
    Statement query(*this, "SELECT audioPath FROM audioSegment");
    if (!query)
        return std::nullopt;
    std::vector<std::string> paths;
    int answer = SQLITE_ROW;
    while ((answer = query.step()) == SQLITE_ROW)
        paths.push_back(query.columnText(0));
    if (answer != SQLITE_DONE)
        return std::nullopt; // a partial list would disown the rest
    return paths;
}

bool Database::updateAudioSegment(std::int64_t id, Date endTime, double duration, const std::string &status)
{
    Statement update(*this, "UPDATE audioSegment SET endTime = ?, duration = ?, status = ? WHERE id = ?");
    if (!update)
        return false;
    update.bind(1, TimeFormatting::iso8601(endTime)).bind(2, duration).bind(3, status).bind(4, id);
    return update.runCountingChanges() > 0;
}

Database::RecordingCompletion Database::completeRecording(std::int64_t id, Date endTime, double duration,
                                                          QueueTranscription queue)
{
    Transaction transaction(*this);
    if (!transaction.began() || !updateAudioSegment(id, endTime, duration, "completed"))
        return {};
    std::int64_t jobId = -1;
    if (queue == QueueTranscription::yes) {
        jobId = insertTranscriptionJob(id);
        if (jobId < 1)
            return {}; // the transaction rolls back: the launch repair completes and queues it
    }
    if (!transaction.commit())
        return {};
    return {true, jobId};
}

std::vector<std::int64_t> Database::completedRecordingsWithoutJob(double minimumDuration)
{
    Statement query(*this, "SELECT a.id FROM audioSegment a WHERE a.status = 'completed' AND a.duration >= ? "
                           "AND NOT EXISTS (SELECT 1 FROM transcriptionJob j WHERE j.audioSegmentId = a.id) "
                           "AND NOT EXISTS (SELECT 1 FROM transcript t WHERE t.audioSegmentId = a.id) "
                           "ORDER BY a.id");
    if (!query)
        return {};
    query.bind(1, minimumDuration);
    std::vector<std::int64_t> ids;
    while (query.next())
        ids.push_back(query.columnInt64(0));
    return ids;
}

std::vector<AudioSegmentRecord> Database::getAudioSegmentsInRange(Date start, Date end)
{
    Statement query(*this, std::string(recordingColumns) +
                               "FROM audioSegment WHERE startTime <= ? AND (endTime IS NULL OR endTime >= ?) "
                               "ORDER BY startTime ASC");
    if (!query)
        return {};
    query.bind(1, TimeFormatting::iso8601(end)).bind(2, TimeFormatting::iso8601(start));
    return readRecordings(*this, query);
}

std::optional<AudioSegmentRecord> Database::getAudioSegment(std::int64_t id)
{
    Statement query(*this, std::string(recordingColumns) + "FROM audioSegment WHERE id = ?");
    if (!query)
        return std::nullopt;
    query.bind(1, id);
    if (!query.next())
        return std::nullopt;
    return audioSegmentRecord(query);
}

std::vector<TranscriptRecord> Database::getTranscripts(std::int64_t audioSegmentId)
{
    Statement query(*this, "SELECT id, audioSegmentId, startOffset, endOffset, text, confidence, speaker "
                           "FROM transcript WHERE audioSegmentId = ? ORDER BY startOffset ASC");
    if (!query)
        return {};
    query.bind(1, audioSegmentId);
    std::vector<TranscriptRecord> lines;
    while (query.next()) {
        TranscriptRecord line;
        line.id = query.columnInt64(0);
        line.audioSegmentId = query.columnInt64(1);
        line.startOffset = query.columnDouble(2);
        line.endOffset = query.columnDouble(3);
        line.text = query.columnText(4);
        line.confidence = query.optionalDouble(5);
        line.speaker = query.optionalText(6).value_or("Speaker");
        lines.push_back(std::move(line));
    }
    return lines;
}

std::int64_t Database::insertTranscriptionJob(std::int64_t audioSegmentId, const std::optional<std::string> &modelId,
                                              const std::optional<std::string> &speakerMode)
{
    std::string columns = "audioSegmentId, status, createdAt";
    std::string values = "?1, 'pending', ?2";
    int parameterCount = 2;
    if (modelId) {
        columns += ", modelId";
        values += ", ?" + std::to_string(++parameterCount);
    }
    if (speakerMode) {
        columns += ", speakerMode";
        values += ", ?" + std::to_string(++parameterCount);
    }
    // A job is queued only for a recording that is still there: a deletion wins.
    Statement insert(*this, "INSERT INTO transcriptionJob (" + columns + ") SELECT " + values +
                                " WHERE EXISTS (SELECT 1 FROM audioSegment WHERE id = ?1) RETURNING id");
    if (!insert)
        return -1;
    insert.bind(1, audioSegmentId).bind(2, TimeFormatting::iso8601(Clock::system().now()));
    int parameter = 3;
    if (modelId)
        insert.bind(parameter++, *modelId);
    if (speakerMode)
        insert.bind(parameter++, *speakerMode);
    const int answer = insert.step();
    if (answer == SQLITE_ROW)
        return insert.columnInt64(0);
    if (answer == SQLITE_DONE)
        dropForDeletedRecording(audioSegmentId, "transcription job");
    return -1;
}

std::optional<StoreFailure> Database::updateJobStatus(std::int64_t id, const std::string &status,
                                                     const std::optional<std::string> &errorMessage)
{
    const std::string now = TimeFormatting::iso8601(Clock::system().now());
    const auto written = [](Statement &update) -> std::optional<StoreFailure> {
        if (update && update.run())
            return std::nullopt;
        return update.failure();
    };
    if (status == "running") {
        // Why it waited no longer holds while it runs; its end writes its own.
        Statement update(*this, "UPDATE transcriptionJob SET status = ?, startedAt = ?, errorMessage = NULL WHERE id = ?");
        update.bind(1, status).bind(2, now).bind(3, id);
        return written(update);
    }
    // A completed job's message is what it did without (a track left out), or none.
    if (status == "completed") {
        Statement update(*this, "UPDATE transcriptionJob SET status = ?, completedAt = ?, errorMessage = ? WHERE id = ?");
        update.bind(1, status).bind(2, now).bind(3, errorMessage).bind(4, id);
        return written(update);
    }
    if (status == "failed") {
        Statement update(*this, "UPDATE transcriptionJob SET status = ?, errorMessage = ?, "
                                "retryCount = retryCount + 1 WHERE id = ?");
        update.bind(1, status).bind(2, errorMessage.value_or("")).bind(3, id);
        return written(update);
    }
    Statement update(*this, "UPDATE transcriptionJob SET status = ? WHERE id = ?");
    update.bind(1, status).bind(2, id);
    return written(update);
}

int Database::getPendingTranscriptionJobCount()
{
    Statement count(*this, "SELECT COUNT(*) FROM transcriptionJob WHERE status = 'pending'");
    return count && count.next() ? count.columnInt(0) : 0;
}

std::optional<std::vector<TranscriptionJobRecord>> Database::getPendingJobs()
{
    Statement query(*this, std::string(jobWithAudioPath) + "WHERE j.status = 'pending' ORDER BY j.createdAt ASC, j.id ASC");
    if (!query)
        return std::nullopt;
    std::vector<TranscriptionJobRecord> jobs;
    int answer = SQLITE_ROW;
    while ((answer = query.step()) == SQLITE_ROW)
        jobs.push_back(transcriptionJobRecord(query));
    if (answer != SQLITE_DONE)
        return std::nullopt;
    return jobs;
}

std::optional<StoreFailure> Database::holdTranscriptionJob(std::int64_t id, const std::string &message,
                                                          std::chrono::system_clock::time_point waitingSince,
                                                          int failuresWithoutCause)
{
    Statement update(*this, "UPDATE transcriptionJob SET status = 'pending', errorMessage = ?, waitingSince = ?, "
                            "failuresWithoutCause = ? WHERE id = ?");
    update.bind(1, message).bind(2, TimeFormatting::iso8601(waitingSince)).bind(3, failuresWithoutCause).bind(4, id);
    if (update && update.run())
        return std::nullopt;
    return update.failure();
}

Database::RequeueOutcome Database::requeueRunningTranscriptionJobs(int maximumAttempts,
                                                                   const InterruptedMessage &interruptedMessage)
{
    // A job that ends the process when it runs would otherwise run again at
    // every launch. Every statement or none.
    RequeueOutcome outcome;
    Transaction transaction(*this);
    if (!transaction.began())
        return outcome;
    std::vector<std::pair<std::int64_t, std::optional<std::string>>> exhausted;
    {
        Statement query(*this, "SELECT id, modelId FROM transcriptionJob WHERE status = 'running' AND retryCount + 1 >= ?");
        if (!query)
            return outcome;
        query.bind(1, maximumAttempts);
        int answer = SQLITE_ROW;
        while ((answer = query.step()) == SQLITE_ROW)
            exhausted.emplace_back(query.columnInt64(0), query.optionalText(1));
        if (answer != SQLITE_DONE)
            return outcome;
    }
    std::vector<std::int64_t> failed;
    for (const auto &[id, modelId] : exhausted) {
        Statement fail(*this, "UPDATE transcriptionJob SET status = 'failed', errorMessage = ?, "
                              "retryCount = retryCount + 1 WHERE id = ?");
        if (!fail)
            return outcome;
        fail.bind(1, interruptedMessage(modelId)).bind(2, id);
        if (fail.runCountingChanges() != 1)
            return outcome;
        failed.push_back(id);
    }
    Statement requeue(*this, "UPDATE transcriptionJob SET status = 'pending', retryCount = retryCount + 1 "
                             "WHERE status = 'running'");
    if (!requeue)
        return outcome;
    const int requeued = requeue.runCountingChanges();
    if (requeued < 0 || !transaction.commit())
        return outcome;
    return {requeued, std::move(failed)};
}

std::optional<StoreFailure> Database::storeTranscriptPass(std::int64_t audioSegmentId, const std::vector<TranscriptRecord> &rows,
                                                          EarlierTranscript earlier)
{
    Transaction transaction(*this);
    if (!transaction.began())
        return transaction.failure();
    const auto failure = [](const Statement &statement) { return statement.failure(); };
    // Checked inside the transaction that inserts: a recording deleted while
    // its job ran gets no rows back.
    {
        Statement query(*this, "SELECT 1 FROM audioSegment WHERE id = ?");
        const int answer = query.bind(1, audioSegmentId).step();
        if (answer == SQLITE_DONE) {
            dropForDeletedRecording(audioSegmentId, "transcript");
            return std::nullopt;
        }
        if (answer != SQLITE_ROW)
            return StoreFailure{"the recording could not be looked up: " + query.errorMessage(), query.failure().cause};
    }
    if (earlier == EarlierTranscript::replace) {
        for (const char *sql : {"DELETE FROM superSpeakerAttribution WHERE transcriptId IN "
                                "(SELECT id FROM transcript WHERE audioSegmentId = ?)",
                                "DELETE FROM transcript WHERE audioSegmentId = ?"}) {
            Statement remove(*this, sql);
            if (!remove)
                return failure(remove);
            remove.bind(1, audioSegmentId);
            if (!remove.run())
                return failure(remove); // the transaction rolls back
        }
    }
    Statement insert(*this, "INSERT INTO transcript (audioSegmentId, startOffset, endOffset, text, confidence, speaker) "
                            "VALUES (?, ?, ?, ?, ?, ?)");
    if (!insert)
        return failure(insert);
    for (const TranscriptRecord &row : rows) {
        insert.reset();
        insert.bind(1, audioSegmentId)
            .bind(2, row.startOffset)
            .bind(3, row.endOffset)
            .bind(4, row.text)
            .bind(5, row.confidence)
            .bind(6, row.speaker);
        if (insert.insert() < 0)
            return failure(insert);
    }
    if (!transaction.commit())
        return transaction.failure();
    return std::nullopt;
}

bool Database::hasActiveTranscriptionJob(std::int64_t audioSegmentId)
{
    Statement count(*this, "SELECT COUNT(*) FROM transcriptionJob WHERE audioSegmentId = ? AND "
                           "status IN ('pending', 'running')");
    if (!count)
        return false;
    count.bind(1, audioSegmentId);
    return count.next() && count.columnInt64(0) > 0;
}

std::optional<TranscriptionJobRecord> Database::latestTranscriptionJob(std::int64_t audioSegmentId)
{
    Statement query(*this, std::string(jobWithAudioPath) + "WHERE j.audioSegmentId = ? ORDER BY j.id DESC LIMIT 1");
    if (!query)
        return std::nullopt;
    query.bind(1, audioSegmentId);
    if (!query.next())
        return std::nullopt;
    return transcriptionJobRecord(query);
}

std::optional<std::string> Database::deleteAudioSegment(std::int64_t id, MediaFileNames::Tally *files)
{
    const std::string number = std::to_string(id);
    std::optional<AudioSegmentRecord> recording;
    // Children first, since the connection enforces no foreign keys. All or
    // nothing: a recording never loses its transcript while it stays listed,
    // and its files stay as long as its rows do.
    std::optional<std::string> failure;
    {
        Transaction transaction(*this);
        if (!transaction.began())
            failure = transaction.errorMessage();
        if (!failure)
            recording = getAudioSegment(id);
        // The files are noted with the rows, so that a kill before they are gone
        // leaves the next start to remove them.
        if (!failure && recording && !noteDeletions(NotedDeletion::Kind::audio, {recording->audioPath}))
            failure = sqlite3_errmsg(m_db);
        for (const std::string &sql : {
                 "DELETE FROM superSpeakerAttribution WHERE transcriptId IN "
                 "(SELECT id FROM transcript WHERE audioSegmentId = " + number + ")",
                 "DELETE FROM superMeetingAttendee WHERE audioSegmentId = " + number,
                 "DELETE FROM superMeetingSummary WHERE audioSegmentId = " + number,
                 "DELETE FROM transcript WHERE audioSegmentId = " + number,
                 "DELETE FROM transcriptionJob WHERE audioSegmentId = " + number,
                 "DELETE FROM audioSegment WHERE id = " + number,
             }) {
            if (failure)
                break;
            Statement statement(*this, sql);
            if (!statement || !statement.run())
                failure = statement.errorMessage();
        }
        if (!failure && !transaction.commit())
            failure = transaction.errorMessage();
    }
    if (failure) {
        Console::print("Database: Could not delete audio segment " + number + " (" + *failure +
                       "); nothing was deleted");
        return failure;
    }
    if (!recording) {
        Console::print("Database: Deleted audio segment " + number);
        return std::nullopt;
    }
    // Found below this data root, whatever root the row was written in: a
    // copy of the data root never removes the files of the original.
    // Reached from the data root without following a link: a day folder that
    // leads outside the root loses nothing there. The note goes only once
    // every file is gone and every folder was looked into; the next start
    // tries again what stayed.
    MediaFileNames::Tally tally;
    std::optional<ConfinedFolder> root;
    try {
        root = ConfinedFolder::openIfPresent(dataRoot());
    } catch (const ConfinedFileError &error) {
        tally.addUnreadFolder(error.what());
    }
    if (root)
        for (const std::string &track : MediaFileNames::recordingTracks(recording->audioPath))
            tally += MediaFileNames::removeRecordedFile(*root, MediaFileNames::Folder::audio, track,
                                                        MediaFileNames::Names::anyRowGave);
    if (files)
        *files = tally;
    if (!tally.isFinished()) {
        Console::print("Database: Deleted the rows of audio segment " + number + " but not all its files: " +
                       MediaFileNames::describeLeft(tally) + "; the next start tries again");
        return std::nullopt;
    }
    Console::print("Database: Deleted audio segment " + number);
    forgetDeletions(NotedDeletion::Kind::audio, {recording->audioPath});
    return std::nullopt;
}

std::vector<AudioSegmentRecord> Database::getAllMeetingSegments()
{
    Statement query(*this, std::string(recordingColumns) + "FROM audioSegment WHERE isMeeting = 1 "
                                                           "ORDER BY startTime DESC");
    if (!query)
        return {};
    return readRecordings(*this, query);
}

std::vector<AudioSegmentRecord> Database::getAudioSegments(const std::optional<std::string> &before, int limit)
{
    std::vector<AudioSegmentRecord> recordings;
    readPageBefore(std::string(recordingColumns) + "FROM audioSegment ", "startTime", before, limit,
                   [&](const Statement &row) { recordings.push_back(audioSegmentRecord(row)); });
    return recordings;
}

std::vector<AudioSegmentRecord> Database::getAudioSegments(Date onDayOf)
{
    std::vector<AudioSegmentRecord> recordings;
    readDayOf(std::string(recordingColumns) + "FROM audioSegment ", "startTime", onDayOf,
              [&](const Statement &row) { recordings.push_back(audioSegmentRecord(row)); });
    return recordings;
}

std::vector<std::string> Database::getDistinctApps()
{
    Statement query(*this, "SELECT DISTINCT a.name FROM frame f "
                           "JOIN segment s ON s.id = f.segmentId "
                           "JOIN app a ON a.id = s.appId "
                           "WHERE a.name IS NOT NULL AND a.name != '' "
                           "ORDER BY a.name ASC");
    if (!query)
        return {};
    std::vector<std::string> names;
    while (query.next())
        names.push_back(query.columnText(0));
    return names;
}
