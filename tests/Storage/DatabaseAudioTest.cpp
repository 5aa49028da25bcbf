#include "StoreFixture.h"

#include "Platform/Core/FileIO.h"
#include "Support/ProcessMemory.h"
#include "Support/TestSupport.h"
#include "Support/UnreadableFolder.h"

#include <algorithm>
#include <cstdlib>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

class RecordingQueries : public StoreFixture
{
protected:
    // The day folder the recorder keeps a track of 7 March 2025 in.
    std::filesystem::path dayFolder() const { return root.path() / "audio/2025/03/07"; }

    // An AAC file of `seconds` made by the ffmpeg command, in the day folder unless `path` is absolute.
    std::string aacFile(const std::filesystem::path &name, double seconds)
    {
        const std::filesystem::path path = dayFolder() / name;
        std::filesystem::create_directories(path.parent_path());
        const std::string command = "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:duration=" +
                                    std::to_string(seconds) + " -c:a aac '" + path.string() + "'";
        if (std::system(command.c_str()) != 0)
            ADD_FAILURE() << "ffmpeg could not make " << path;
        return path.string();
    }

    // A sealed file in the day folder whose last write was at `written` (ISO time).
    std::string sealedFile(const std::string &name, const std::string &written)
    {
        const std::filesystem::path path = dayFolder() / name;
        std::filesystem::create_directories(path.parent_path());
        FileIO::writeFile(path, Bytes(64, 7));
        const auto seconds = std::chrono::system_clock::to_time_t(at(written));
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        return path.string();
    }

    std::string audioPath(const std::string &name) { return (dayFolder() / name).string(); }

    std::string column(std::int64_t id, const std::string &name)
    {
        return text("SELECT " + name + " FROM audioSegment WHERE id = " + std::to_string(id));
    }

    std::optional<TranscriptionJobRecord> job(std::int64_t id)
    {
        Statement query(db, "SELECT j.id, j.audioSegmentId, j.status, j.retryCount, j.errorMessage, j.createdAt, "
                            "j.startedAt, j.completedAt, a.audioPath, j.modelId, j.speakerMode, j.waitingSince, "
                            "j.failuresWithoutCause FROM transcriptionJob j JOIN audioSegment a ON a.id = j.audioSegmentId WHERE j.id = ?");
        query.bind(1, id);
        if (!query.next())
            return std::nullopt;
        return db.transcriptionJobRecord(query);
    }
};

TEST_F(RecordingQueries, TheLaunchRepairCompletesRecordingsFromTheirFiles)
{
    const std::string start = "2025-03-07T10:00:00Z";
    aacFile("a-mic.m4a", 42.7);
    sealedFile("a-system.m4a.enc", "2025-03-07T11:00:00Z");
    sealedFile("b-mic.m4a.enc", "2025-03-07T10:30:00Z");
    aacFile("c-mic.m4a", 0.5);
    aacFile("e-system.m4a", 30);   // the row's path has no "-mic.m4a": not a candidate
    aacFile("f-system.m4a", 12.0); // a "failed" recording whose system track came back
    sealedFile("g-mic.m4a.enc", "2025-03-07T10:00:30Z");

    const std::int64_t plain = insertRecording(start, audioPath("a-mic.m4a"), "recording");
    const std::int64_t sealedOnly = insertRecording(start, audioPath("b-mic.m4a"), "recording");
    const std::int64_t tooShort = insertRecording(start, audioPath("c-mic.m4a"), "recording");
    const std::int64_t noFile = insertRecording(start, audioPath("d-mic.m4a"), "recording");
    const std::int64_t otherName = insertRecording(start, audioPath("e.m4a"), "recording");
    const std::int64_t restored = insertRecording(start, audioPath("f-mic.m4a"), "failed");
    const std::int64_t fraction = insertRecording("2025-03-07T10:00:00.500Z", audioPath("g-mic.m4a"), "recording");
    const std::int64_t done = insertRecording(start, audioPath("h-mic.m4a"), "completed", false, "x");

    ConsoleCapture console;
    std::vector<std::int64_t> completed = db.cleanupStuckRecordings();
    std::sort(completed.begin(), completed.end()); // the order is the query's, not the insertion's
    EXPECT_EQ(completed, (std::vector<std::int64_t>{plain, sealedOnly, tooShort, restored, fraction}));

    struct Expected
    {
        std::int64_t id;
        const char *status;
        double duration;
        const char *endTime;
        std::string line;
    };
    const std::string recovered = "Database: Recovered stuck recording ID ";
    const Expected cases[] = {
        {plain, "completed", 42.7, "2025-03-07T10:00:42Z", recovered + std::to_string(plain) + " with duration 42s"},
        {sealedOnly, "completed", 1800, "2025-03-07T10:30:00Z",
         recovered + std::to_string(sealedOnly) + " with duration 1800s"},
        {tooShort, "completed", 0, "2025-03-07T10:00:00Z", recovered + std::to_string(tooShort) + " (unknown duration)"},
        {noFile, "failed", 0, "2025-03-07T10:00:00Z",
         "Database: Marked stuck recording ID " + std::to_string(noFile) + " as failed (no files found)"},
        {otherName, "failed", 0, "2025-03-07T10:00:00Z",
         "Database: Marked stuck recording ID " + std::to_string(otherName) + " as failed (no files found)"},
        {restored, "completed", 12.0, "2025-03-07T10:00:12Z", recovered + std::to_string(restored) + " with duration 12s"},
        {fraction, "completed", 29.5, "2025-03-07T10:00:29Z", recovered + std::to_string(fraction) + " with duration 29s"},
    };
    for (const Expected &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(column(c.id, "status"), c.status);
        EXPECT_NEAR(std::stod(column(c.id, "duration")), c.duration, 0.06);
        EXPECT_EQ(column(c.id, "endTime"), c.endTime);
        EXPECT_TRUE(console.contains(c.line));
    }
    EXPECT_EQ(console.lines().front(), "Database: Found 7 stuck recordings, cleaning up...");
    EXPECT_EQ(console.lines().size(), 8u);
    EXPECT_EQ(column(done, "endTime"), "x");

    console.clear();
    EXPECT_EQ(db.cleanupStuckRecordings(), std::vector<std::int64_t>{});
    EXPECT_EQ(console.lines().size(), 3u); // the two failed ones are tried again
}

// A track the launch repair could not look at or open may hold the recording:
// the recording stays as it is, said with the cause, and is repaired at the
// start that can read it, never failed nor completed without its length.
TEST_F(RecordingQueries, TheLaunchRepairLeavesARecordingWhoseTrackCouldNotBeLookedAt)
{
    const std::string mic = aacFile("a-mic.m4a", 12.0);
    TemporaryDirectory elsewhere;
    const struct
    {
        const char *name;
        std::filesystem::path unreadable; // a folder taken from this thread
        bool isTrackClosed;               // the track's own mode taken away
        std::string said;
    } cases[] = {
        {"the day folder cannot be opened", dayFolder(), false,
         dayFolder().string() + " cannot be opened: Permission denied"},
        {"the track cannot be opened", elsewhere.path(), true, mic + " cannot be opened: Permission denied"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t id = insertRecording("2025-03-07T10:00:00Z", mic, "recording");
        ConsoleCapture console;
        {
            if (c.isTrackClosed) {
                ASSERT_EQ(::chmod(mic.c_str(), 0), 0);
            }
            UnreadableFolder unreadable(c.unreadable);
            if (!unreadable.isHeld())
                GTEST_SKIP() << unreadable.why();
            EXPECT_EQ(db.cleanupStuckRecordings(), std::vector<std::int64_t>{});
        }
        ASSERT_EQ(::chmod(mic.c_str(), 0644), 0);
        EXPECT_EQ(column(id, "status"), "recording");
        EXPECT_TRUE(console.contains("Database: Left stuck recording ID " + std::to_string(id) + " as it is: " +
                                     c.said + "; it is looked at again at the next start"))
            << ::testing::PrintToString(console.lines());

        EXPECT_EQ(db.cleanupStuckRecordings(), std::vector<std::int64_t>{id});
        EXPECT_EQ(column(id, "status"), "completed");
        EXPECT_NEAR(std::stod(column(id, "duration")), 12.0, 0.06);
    }
}

// A track whose length could not be read for a cause of the moment (here the
// codecs that read it could not be mapped, the address space being full) is
// not completed as a recording of unknown length: it stays as it is, said
// with why, and the next start, which can read it, fills in its length. That
// start is a process of its own (this test run again on the same data root),
// as the module that could not be mapped is not mapped again in this one.
TEST_F(RecordingQueries, ALengthThatCouldNotBeReadIsFilledInAtTheNextStart)
{
    if (const char *laterStart = std::getenv("LUMORA_TEST_LATER_START")) {
        EncryptionKeyManager sameKeys{std::filesystem::path(laterStart)};
        Database again(std::filesystem::path(laterStart) / "db.sqlite", sameKeys);
        EXPECT_EQ(again.cleanupStuckRecordings().size(), 1u);
        return;
    }
    if (libraryIsMapped("libavcodec"))
        GTEST_SKIP() << "the codecs were mapped by an earlier test of this process";
    const std::string mic = aacFile("a-mic.m4a", 12.0);
    const std::int64_t id = insertRecording("2025-03-07T10:00:00Z", mic, "recording");
    ConsoleCapture console;
    {
        // The soft limit alone, so that it can be lifted again.
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_AS, &saved), 0);
        rlimit capped = saved;
        capped.rlim_cur = rlim_t(ProcessMemory::statusKiB("VmSize") * 1024) + (rlim_t(4) << 20);
        if (sanitizerSlowdown > 1 || capped.rlim_cur > saved.rlim_max || ::setrlimit(RLIMIT_AS, &capped) != 0)
            GTEST_SKIP() << "the address space cannot be capped here";
        const std::vector<std::int64_t> repaired = db.cleanupStuckRecordings();
        ASSERT_EQ(::setrlimit(RLIMIT_AS, &saved), 0);
        EXPECT_EQ(repaired, std::vector<std::int64_t>{});
    }
    EXPECT_EQ(column(id, "status"), "recording");
    EXPECT_EQ(console.linesStartingWith("Database: Left stuck recording ID " + std::to_string(id) +
                                        " as it is: the length of " + mic + " could not be read: ")
                  .size(),
              1u)
        << ::testing::PrintToString(console.lines());

    const std::string laterStart = "LUMORA_TEST_LATER_START='" + root.path().string() +
                                   "' '" + std::filesystem::read_symlink("/proc/self/exe").string() + "' --gtest_filter=" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "." +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name() + " >/dev/null";
    EXPECT_EQ(std::system(laterStart.c_str()), 0);
    EXPECT_EQ(column(id, "status"), "completed");
    EXPECT_NEAR(std::stod(column(id, "duration")), 12.0, 0.06);
}

// A row that names a file outside this data root (by its whole path, or by a
// relative one leading out of it) names no file: the launch repair finds
// nothing for it, and no reader is handed that file.
TEST_F(RecordingQueries, ARowLeadingOutOfTheDataRootNamesNoFileToRepairOrRead)
{
    TemporaryDirectory outside;
    const std::string file = aacFile(outside.path() / "talk-mic.m4a", 3);
    const std::filesystem::path leadingOut = std::filesystem::path("..") / outside.path().filename() / "talk-mic.m4a";
    for (const std::string &path : {file, leadingOut.string()}) {
        SCOPED_TRACE(path);
        const std::int64_t recording = insertRecording("2025-03-07T10:00:00Z", path, "recording");
        ConsoleCapture console;
        EXPECT_EQ(db.cleanupStuckRecordings(), std::vector<std::int64_t>{});
        EXPECT_TRUE(console.contains("Database: Marked stuck recording ID " + std::to_string(recording) +
                                     " as failed (no files found)"));
        EXPECT_EQ(column(recording, "status"), "failed");
        EXPECT_EQ(db.getAudioSegment(recording)->audioPath, "");
        ASSERT_GT(db.insertTranscriptionJob(recording), 0);
        EXPECT_EQ(db.latestTranscriptionJob(recording)->audioPath, "");
        db.deleteAudioSegment(recording);
    }
    EXPECT_TRUE(FileIO::exists(file));

    // Inside the root, a path of another shape is read where it lies.
    const std::string inside = aacFile(root.path() / "audio/talk-mic.m4a", 3);
    const std::int64_t kept = insertRecording("2025-03-07T10:00:00Z", "audio/talk-mic.m4a", "recording");
    EXPECT_EQ(db.cleanupStuckRecordings(), std::vector<std::int64_t>{kept});
    EXPECT_EQ(db.getAudioSegment(kept)->audioPath, inside);
}

TEST_F(RecordingQueries, JobsAreQueuedWithTheirOptionalChoicesAndMoveThroughTheirStates)
{
    // Written in another data root: read, it names the track in this one.
    const std::int64_t recording = insertRecording("2025-03-07T10:00:00Z", "/rec/audio/2025/03/07/a-mic.m4a");
    const std::int64_t plainJob = db.insertTranscriptionJob(recording);
    const std::int64_t chosen = db.insertTranscriptionJob(recording, std::string("large-v3"), std::string("both"));
    const std::int64_t modelOnly = db.insertTranscriptionJob(recording, std::string("base"));
    ASSERT_GT(plainJob, 0);
    ASSERT_EQ(chosen, plainJob + 1);

    const auto first = job(plainJob);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, "pending");
    EXPECT_EQ(first->audioPath, audioPath("a-mic.m4a"));
    EXPECT_FALSE(first->modelId || first->speakerMode || first->startedAt || first->errorMessage);
    EXPECT_TRUE(TimeFormatting::parseIso8601(first->createdAt));
    EXPECT_EQ(job(chosen)->modelId, "large-v3");
    EXPECT_EQ(job(chosen)->speakerMode, "both");
    EXPECT_EQ(job(modelOnly)->modelId, "base");
    EXPECT_FALSE(job(modelOnly)->speakerMode);

    EXPECT_FALSE(db.updateJobStatus(plainJob, "running"));
    EXPECT_EQ(job(plainJob)->status, "running");
    EXPECT_TRUE(job(plainJob)->startedAt && TimeFormatting::parseIso8601(*job(plainJob)->startedAt));
    EXPECT_FALSE(job(plainJob)->completedAt);
    EXPECT_FALSE(db.updateJobStatus(plainJob, "completed"));
    EXPECT_TRUE(job(plainJob)->completedAt);

    EXPECT_FALSE(db.updateJobStatus(chosen, "failed"));
    EXPECT_FALSE(db.updateJobStatus(chosen, "failed", std::string("model missing")));
    EXPECT_EQ(job(chosen)->retryCount, 2);
    EXPECT_EQ(job(chosen)->errorMessage, "model missing");
    EXPECT_FALSE(db.updateJobStatus(chosen, "pending"));
    EXPECT_EQ(job(chosen)->status, "pending");
    EXPECT_EQ(job(chosen)->retryCount, 2);
    EXPECT_FALSE(db.updateJobStatus(modelOnly, "failed"));
    EXPECT_EQ(job(modelOnly)->errorMessage, "");
}

// At launch each job an earlier process left "running" counts one more
// attempt: below the limit it runs again, at the limit it fails with the
// reason made from its own model; jobs in other states are left as they are.
TEST_F(RecordingQueries, TheLaunchRequeueCountsInterruptedJobsAndFailsThoseAtTheLimit)
{
    struct Case
    {
        const char *name;
        const char *status;
        int retryCount;
        std::optional<std::string> modelId;
        const char *expectedStatus;
        int expectedRetryCount;
        std::optional<std::string> expectedMessage;
    };
    const std::vector<Case> cases = {
        {"first interruption", "running", 0, std::nullopt, "pending", 1, std::nullopt},
        {"second interruption", "running", 1, "base", "pending", 2, std::nullopt},
        {"third interruption, chosen model", "running", 2, "large-v3", "failed", 3, "cut short: large-v3"},
        {"third interruption, settings' model", "running", 2, std::nullopt, "failed", 3, "cut short: (settings)"},
        {"past the limit", "running", 5, "base", "failed", 6, "cut short: base"},
        {"pending", "pending", 2, "base", "pending", 2, std::nullopt},
        {"failed earlier", "failed", 2, "base", "failed", 2, "earlier reason"},
        {"completed", "completed", 0, std::nullopt, "completed", 0, std::nullopt},
    };
    const std::int64_t recording = insertRecording("2025-03-07T10:00:00Z", "/rec/a-mic.m4a");
    std::vector<std::int64_t> ids;
    for (const Case &entry : cases) {
        const std::int64_t id = db.insertTranscriptionJob(recording, entry.modelId);
        Statement set(db, "UPDATE transcriptionJob SET status = ?, retryCount = ?, errorMessage = ? WHERE id = ?");
        set.bind(1, entry.status).bind(2, entry.retryCount);
        set.bind(3, std::string(entry.status) == "failed" ? std::optional<std::string>("earlier reason") : std::nullopt);
        set.bind(4, id);
        ASSERT_TRUE(set.run());
        ids.push_back(id);
    }

    const Database::RequeueOutcome outcome = db.requeueRunningTranscriptionJobs(
        3, [](const std::optional<std::string> &modelId) { return "cut short: " + modelId.value_or("(settings)"); });
    EXPECT_EQ(outcome.requeued, 2);
    EXPECT_EQ(outcome.failedJobIds, (std::vector<std::int64_t>{ids[2], ids[3], ids[4]}));
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const Case &entry = cases[index];
        SCOPED_TRACE(entry.name);
        const std::optional<TranscriptionJobRecord> row = job(ids[index]);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->status, entry.expectedStatus);
        EXPECT_EQ(row->retryCount, entry.expectedRetryCount);
        EXPECT_EQ(row->errorMessage, entry.expectedMessage);
    }
}

TEST_F(RecordingQueries, DeletingARecordingTakesItsDependantsAllOrNothing)
{
    const std::int64_t gone = insertRecording("2025-03-07T10:00:00Z");
    const std::int64_t kept = insertRecording("2025-03-07T11:00:00Z");
    ASSERT_TRUE(db.execute("INSERT INTO superAttendee (name) VALUES ('Ada')"));
    for (const std::int64_t id : {gone, kept}) {
        const std::string rec = std::to_string(id);
        const std::int64_t line = insertTranscript(id, 0, "hello there");
        db.insertTranscriptionJob(id);
        ASSERT_TRUE(db.execute("INSERT INTO superSpeakerAttribution (transcriptId, attendeeId) VALUES (" +
                               std::to_string(line) + ", 1)"));
        ASSERT_TRUE(db.execute("INSERT INTO superMeetingAttendee (audioSegmentId, attendeeId) VALUES (" + rec + ", 1)"));
        ASSERT_TRUE(db.execute("INSERT INTO superMeetingSummary (audioSegmentId, meetingName, summary, actionItems) "
                               "VALUES (" + rec + ", 'Sync', 'ok', '[]')"));
    }
    const auto counts = [&] {
        std::vector<std::int64_t> result;
        for (const char *table : {"audioSegment", "transcript", "transcriptionJob", "superSpeakerAttribution",
                                  "superMeetingAttendee", "superMeetingSummary", "superAttendee"})
            result.push_back(scalar(std::string("SELECT COUNT(*) FROM ") + table));
        return result;
    };

    ASSERT_TRUE(db.execute("CREATE TRIGGER refuse BEFORE DELETE ON audioSegment BEGIN SELECT RAISE(ABORT, 'no'); END"));
    ConsoleCapture console;
    db.deleteAudioSegment(gone);
    EXPECT_EQ(counts(), (std::vector<std::int64_t>{2, 2, 2, 2, 2, 2, 1}));
    EXPECT_TRUE(console.linesStartingWith("Database: Deleted").empty());

    ASSERT_TRUE(db.execute("DROP TRIGGER refuse"));
    db.deleteAudioSegment(gone);
    EXPECT_EQ(counts(), (std::vector<std::int64_t>{1, 1, 1, 1, 1, 1, 1}));
    EXPECT_TRUE(console.contains("Database: Deleted audio segment " + std::to_string(gone)));
    EXPECT_EQ(db.getTranscripts(kept).size(), 1u);
    EXPECT_TRUE(db.searchTranscripts("hello", 10).size() == 1u);
}

// A recording's completion and its job are stored together or not at all: a
// store that refuses the job leaves the row "recording" for the launch repair.
TEST_F(RecordingQueries, ARecordingIsCompletedWithItsJobOrNotAtAll)
{
    const Date end = at("2025-03-07T10:05:00Z");
    const std::int64_t queued = insertRecording("2025-03-07T10:00:00Z", "/nowhere/a-mic.m4a", "recording");
    const Database::RecordingCompletion completion =
        db.completeRecording(queued, end, 300, Database::QueueTranscription::yes);
    EXPECT_TRUE(completion.completed);
    ASSERT_GT(completion.jobId, 0);
    EXPECT_EQ(db.latestTranscriptionJob(queued)->id, completion.jobId);
    EXPECT_EQ(db.getAudioSegment(queued)->status, "completed");

    const std::int64_t shortOne = insertRecording("2025-03-07T11:00:00Z", "/nowhere/b-mic.m4a", "recording");
    EXPECT_TRUE(db.completeRecording(shortOne, end, 0.4, Database::QueueTranscription::no).completed);
    EXPECT_FALSE(db.latestTranscriptionJob(shortOne));

    ASSERT_TRUE(db.execute("CREATE TRIGGER refuse BEFORE INSERT ON transcriptionJob "
                           "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
    const std::int64_t refused = insertRecording("2025-03-07T12:00:00Z", "/nowhere/c-mic.m4a", "recording");
    const Database::RecordingCompletion failed =
        db.completeRecording(refused, end, 300, Database::QueueTranscription::yes);
    EXPECT_FALSE(failed.completed);
    EXPECT_EQ(db.getAudioSegment(refused)->status, "recording");
    EXPECT_FALSE(db.getAudioSegment(refused)->endTime);
}

TEST_F(RecordingQueries, TranscriptsReadInOffsetOrderWithTheDefaultSpeaker)
{
    const std::int64_t recording = insertRecording("2025-03-07T10:00:00Z");
    insertTranscript(recording, 9.0, "later", std::string("Others"));
    insertTranscript(recording, 1.0, "first", std::nullopt);
    const std::vector<TranscriptRecord> lines = db.getTranscripts(recording);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "first");
    EXPECT_EQ(lines[0].speaker, "Speaker");
    EXPECT_FALSE(lines[0].confidence);
    EXPECT_EQ(lines[1].speaker, "Others");
    EXPECT_TRUE(db.getTranscripts(recording + 1).empty());
}

TEST_F(RecordingQueries, RecordingListsPageByStartAndDay)
{
    pinTimeZone("America/New_York");
    const std::int64_t a = insertRecording("2025-03-07T04:30:00Z", "/a", "completed", true); // 23:30 on the 6th
    const std::int64_t b = insertRecording("2025-03-07T05:00:00Z", "/b", "completed", false); // 00:00 on the 7th
    const std::int64_t c = insertRecording("2025-03-08T04:59:00Z", "/c", "completed", true); // 23:59 on the 7th
    const std::int64_t d = insertRecording("2025-03-08T05:00:00Z", "/d", "recording", true); // the 8th

    auto ids = [](const std::vector<AudioSegmentRecord> &records) {
        std::vector<std::int64_t> result;
        for (const AudioSegmentRecord &record : records)
            result.push_back(record.id);
        return result;
    };
    using Ids = std::vector<std::int64_t>;
    EXPECT_EQ(ids(db.getAudioSegments(at("2025-03-08T04:59:00Z"))), (Ids{c, b}));
    EXPECT_EQ(ids(db.getAudioSegments(std::nullopt, 2)), (Ids{d, c}));
    EXPECT_EQ(ids(db.getAudioSegments(std::string("2025-03-08T04:59:00Z"), 50)), (Ids{b, a}));
    EXPECT_EQ(ids(db.getAllMeetingSegments()), (Ids{d, c, a}));

    const std::vector<AudioSegmentRecord> all = db.getAudioSegments(std::nullopt, 50);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].status, "recording");
    EXPECT_TRUE(all[0].isMeeting);
    EXPECT_EQ(all[0].meetingApp, "Zoom");
    EXPECT_EQ(all[0].source, "meeting:mic");
    EXPECT_EQ(all[0].duration, 60.0);
    EXPECT_FALSE(all[0].endTime);
    EXPECT_FALSE(all[2].isMeeting);
}

// Ranges compare stored times as text: a recording's end, repaired at launch or
// stored in SQLite's own form by an earlier version, is found like any other.
TEST_F(RecordingQueries, RangesFindEveryRecordingThatOverlapsThemWhateverWroteItsEnd)
{
    const auto foundBetween = [](Database &store, const std::string &from, const std::string &to) {
        std::vector<std::int64_t> found;
        for (const AudioSegmentRecord &record : store.getAudioSegmentsInRange(at(from), at(to)))
            found.push_back(record.id);
        std::sort(found.begin(), found.end());
        return found;
    };
    // Its sealed track was last written two hours after it began.
    sealedFile("stuck-mic.m4a.enc", "2025-03-07T11:00:00Z");
    const std::int64_t repaired = insertRecording("2025-03-07T09:00:00Z", audioPath("stuck-mic.m4a"), "recording");
    EXPECT_EQ(db.cleanupStuckRecordings(), std::vector<std::int64_t>{repaired});
    EXPECT_EQ(column(repaired, "endTime"), "2025-03-07T11:00:00Z");
    EXPECT_EQ(foundBetween(db, "2025-03-07T10:00:00Z", "2025-03-07T10:30:00Z"), std::vector<std::int64_t>{repaired});

    const std::int64_t open = insertRecording("2025-03-07T09:00:00Z", "/open", "recording");
    const std::int64_t ended = insertRecording("2025-03-07T09:00:00Z", "/ended", "completed", false,
                                               std::string("2025-03-07T10:30:00Z"));
    const std::int64_t earlierForm = insertRecording("2025-03-07T09:00:00Z", "/earlier", "completed", false,
                                                     std::string("2025-03-07 12:00:00"));
    insertRecording("2025-03-07T12:00:00Z", "/later");

    // The next start writes the earlier form anew.
    database.reset();
    Database reopened(root.path() / "db.sqlite", keys);
    EXPECT_EQ(foundBetween(reopened, "2025-03-07T10:00:00Z", "2025-03-07T11:00:00Z"),
              (std::vector<std::int64_t>{repaired, open, ended, earlierForm}));
    EXPECT_EQ(reopened.getAudioSegment(earlierForm)->endTime, "2025-03-07T12:00:00Z");
    EXPECT_EQ(foundBetween(reopened, "2025-03-07T11:30:00Z", "2025-03-07T11:40:00Z"),
              (std::vector<std::int64_t>{open, earlierForm}));
}

TEST_F(RecordingQueries, DistinctAppsAreTheNamedApplicationsThatHaveFrames)
{
    const std::int64_t zed = insertSegment(insertApp("dev.zed", "Zed"), "main.rs");
    const std::int64_t alpha = insertSegment(insertApp("org.alpha", "Alpha"), "x");
    const std::int64_t unnamed = insertSegment(insertApp("org.unnamed", ""), "x");
    insertSegment(insertApp("org.noframes", "Idle"), "x");
    for (const std::int64_t segment : {zed, alpha, zed, unnamed})
        insertFrame("2025-03-07T10:00:0" + std::to_string(segment) + "Z", segment);
    EXPECT_EQ(db.getDistinctApps(), (std::vector<std::string>{"Alpha", "Zed"}));
}

} // namespace
