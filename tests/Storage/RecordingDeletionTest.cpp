// A recording's deletion wins over the work still under way for it: whatever
// belongs to it and arrives late is dropped, not written back.
#include "StoreFixture.h"

#include "Platform/Core/FileIO.h"
#include "Security/MediaFileNames.h"
#include "Support/UnreadableFolder.h"
#include "Support/UnremovableFile.h"

#include <functional>
#include <memory>

namespace {

using RecordingDeletion = StoreFixture;

struct LateWriter
{
    const char *name;
    // Runs the writer for a recording (and one of its former transcript rows);
    // whether the store says it wrote.
    std::function<bool(Database &, std::int64_t recording, std::int64_t transcript, std::int64_t contact)> write;
};

TEST_F(RecordingDeletion, NoWriterOfARecordingsRowsBringsThemBackAfterItsDeletion)
{
    const std::vector<LateWriter> writers = {
        {"transcript pass replacing",
         [](Database &store, std::int64_t recording, std::int64_t, std::int64_t) {
             TranscriptRecord row;
             row.startOffset = 1;
             row.endOffset = 2;
             row.text = "late words";
             row.speaker = "You";
             return !store.storeTranscriptPass(recording, {row, row}, Database::EarlierTranscript::replace);
         }},
        {"transcript pass adding",
         [](Database &store, std::int64_t recording, std::int64_t, std::int64_t) {
             TranscriptRecord row;
             row.text = "late words";
             return !store.storeTranscriptPass(recording, {row}, Database::EarlierTranscript::keep);
         }},
        {"transcription job",
         [](Database &store, std::int64_t recording, std::int64_t, std::int64_t) {
             return store.insertTranscriptionJob(recording, std::string("base")) > 0;
         }},
        {"summary",
         [](Database &store, std::int64_t recording, std::int64_t, std::int64_t) {
             return store.saveMeetingSummary(recording, "Late", "late words", {"a"}, {"b"});
         }},
        {"attendee link",
         [](Database &store, std::int64_t recording, std::int64_t, std::int64_t contact) {
             store.linkAttendeeToMeeting(recording, contact);
             return true;
         }},
        {"speaker attribution",
         [](Database &store, std::int64_t, std::int64_t transcript, std::int64_t contact) {
             store.attributeTranscript(transcript, contact);
             return true;
         }},
    };
    const std::int64_t contact = db.insertAttendee("Ada", AttendeeRole::contact);
    for (const LateWriter &writer : writers) {
        SCOPED_TRACE(writer.name);
        const std::int64_t kept = insertRecording("2025-03-07T09:00:00Z");
        const std::int64_t keptLine = insertTranscript(kept, 0, "kept words");
        const std::int64_t recording = insertRecording("2025-03-07T10:00:00Z");
        const std::int64_t line = insertTranscript(recording, 0, "deleted words");

        // Before the deletion the writer works, so what follows is not a refusal of every write.
        ASSERT_TRUE(writer.write(db, recording, line, contact));
        db.deleteAudioSegment(recording);
        ConsoleCapture console;
        writer.write(db, recording, line, contact);

        const std::string id = std::to_string(recording);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM transcript WHERE audioSegmentId = " + id), 0);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM transcriptFts WHERE transcriptFts MATCH 'late OR deleted'"), 0);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM transcriptionJob WHERE audioSegmentId = " + id), 0);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM superMeetingSummary WHERE audioSegmentId = " + id), 0);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM superMeetingAttendee WHERE audioSegmentId = " + id), 0);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM superSpeakerAttribution WHERE transcriptId = " +
                         std::to_string(line)), 0);
        // The other recording and its words are untouched.
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM transcript WHERE id = " + std::to_string(keptLine)), 1);
        db.deleteAudioSegment(kept);
    }
}

TEST_F(RecordingDeletion, AfterDeleteAllALateTranscriptPassIsDroppedWithOneLine)
{
    const std::int64_t recording = insertRecording("2025-03-07T10:00:00Z");
    db.deleteAllContent();
    TranscriptRecord row;
    row.text = "late words";
    ConsoleCapture console;
    EXPECT_FALSE(db.storeTranscriptPass(recording, std::vector<TranscriptRecord>(509, row),
                                        Database::EarlierTranscript::replace));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM transcript"), 0);
    EXPECT_EQ(console.lines(), std::vector<std::string>{"Database: Recording " + std::to_string(recording) +
                                                        " was deleted; its transcript is not stored"});
}

// A data root copied as a backup or a move: deleting a recording in the copy
// removes the copy's files, found by their day folders and names, and never
// the original's, however the row wrote its path.
TEST_F(RecordingDeletion, ADeletionInACopiedDataRootRemovesOnlyTheCopysFiles)
{
    TemporaryDirectory place;
    const std::filesystem::path original = place.path() / "original";
    const std::filesystem::path copy = place.path() / "copy";
    const std::filesystem::path day = "audio/2025/03/07";
    struct Row
    {
        const char *name;
        std::string audioPath;
        std::vector<std::string> files; // in the day folder
    };
    const std::vector<Row> rows = {
        {"absolute", (original / day / "meeting-10-00-00-mic.m4a").string(),
         {"meeting-10-00-00-mic.m4a.enc", "meeting-10-00-00-system.m4a.enc"}},
        {"relative", (day / "meeting-11-00-00-mic.m4a").string(),
         {"meeting-11-00-00-mic.m4a", "meeting-11-00-00-system.m4a.enc"}},
        {"imported", (original / day / "imported-12-00-00.mp3").string(), {"imported-12-00-00.mp3.enc"}},
    };
    std::vector<std::int64_t> ids;
    std::filesystem::create_directories(original / day);
    {
        EncryptionKeyManager originalKeys(original);
        Database store(original / "db.sqlite", originalKeys);
        for (const Row &row : rows) {
            AudioSegmentRecord recording;
            recording.startTime = "2025-03-07T10:00:00Z";
            recording.audioPath = row.audioPath;
            recording.source = "meeting:both:speakers";
            ids.push_back(store.insertAudioSegment(recording));
            for (const std::string &file : row.files)
                FileIO::writeFile(original / day / file, Bytes{1, 2, 3});
        }
    }
    std::filesystem::copy(original, copy, std::filesystem::copy_options::recursive);
    // A relative row was read from the current folder: here the original root.
    const std::filesystem::path startedIn = std::filesystem::current_path();
    std::filesystem::current_path(original);
    {
        EncryptionKeyManager copyKeys(copy);
        Database store(copy / "db.sqlite", copyKeys);
        ASSERT_TRUE(store.isOpen());
        // Read, the rows name the copy's own tracks.
        for (std::size_t i = 0; i < rows.size(); ++i)
            EXPECT_EQ(store.getAudioSegment(ids[i])->audioPath,
                      (copy / day / std::filesystem::path(rows[i].audioPath).filename()).string());
        for (const std::int64_t id : ids)
            store.deleteAudioSegment(id);
        EXPECT_EQ(store.notedDeletions().value_or(std::vector<Database::NotedDeletion>(1)).size(), 0u);
    }
    std::filesystem::current_path(startedIn);

    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        for (const std::string &file : row.files) {
            EXPECT_TRUE(FileIO::exists(original / day / file)) << file;
            EXPECT_FALSE(FileIO::exists(copy / day / file)) << file;
        }
    }
}

// A path of no day folder names no file Lumora keeps: nothing is removed for it.
TEST_F(RecordingDeletion, ARowOfAnotherShapeNamesNoFile)
{
    const std::filesystem::path outside = root.path() / "elsewhere" / "talk-mic.m4a";
    std::filesystem::create_directories(outside.parent_path());
    FileIO::writeFile(outside, Bytes{1});
    for (const std::string &path : {outside.string(), std::string("talk-mic.m4a"), std::string("/")})
        EXPECT_TRUE(MediaFileNames::recordingFiles(path).empty()) << path;
    db.deleteAudioSegment(insertRecording("2025-03-07T10:00:00Z", outside.string()));
    EXPECT_TRUE(FileIO::exists(outside));
}

// Every answer a removal of a recording's track can have reaches the
// deletion's count, and the note goes only when nothing of Lumora's may be left.
TEST_F(RecordingDeletion, EveryRemovalAnswerReachesTheCountAndDecidesTheNote)
{
    const std::filesystem::path day = root.path() / "audio/2025/03/07";
    const std::filesystem::path mic = day / "meeting-10-00-00-mic.m4a.enc";
    const std::filesystem::path system = day / "meeting-10-00-00-system.m4a.enc";
    const std::filesystem::path outside = root.path() / "elsewhere.m4a";
    // Holds whatever keeps the fault in place for as long as the deletion runs.
    using Fault = std::shared_ptr<void>;
    const struct
    {
        const char *name;
        std::function<Fault()> arrange;
        // Lumora's files counted once each, whatever names they have; those
        // behind a folder that could not be opened are not counted, the folder is.
        int removed, ownLeft, unknown, othersLeft, unreadFolders;
        bool isNoteKept;
    } cases[] = {
        {"both removed", [] { return Fault(); }, 2, 0, 0, 0, 0, false},
        {"a microphone-only recording",
         [&] {
             std::filesystem::remove(system);
             return Fault();
         },
         1, 0, 0, 0, 0, false},
        {"both gone already",
         [&] {
             std::filesystem::remove(mic);
             std::filesystem::remove(system);
             return Fault();
         },
         0, 0, 0, 0, 0, false},
        {"a link has taken a track's name",
         [&] {
             std::filesystem::remove(mic);
             std::filesystem::create_symlink(outside, mic);
             return Fault();
         },
         1, 0, 0, 1, 0, false},
        {"the system refuses a track (immutable)",
         [&] {
             auto held = std::make_shared<UnremovableFile>(mic);
             return held->isHeld() ? Fault(held) : Fault();
         },
         1, 1, 0, 0, 0, true},
        {"the day folder cannot be opened",
         [&] {
             auto held = std::make_shared<UnreadableFolder>(day);
             return held->isHeld() ? Fault(held) : Fault();
         },
         0, 0, 0, 0, 1, true},
        {"a microphone-only recording whose day folder cannot be opened",
         [&] {
             std::filesystem::remove(system);
             auto held = std::make_shared<UnreadableFolder>(day);
             return held->isHeld() ? Fault(held) : Fault();
         },
         0, 0, 0, 0, 1, true},
        {"the tracks cannot be looked at",
         [&] {
             auto held = std::make_shared<UnreadableFolder>(day, 0400);
             return held->isHeld() ? Fault(held) : Fault();
         },
         0, 0, 2, 0, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::create_directories(day);
        for (const auto &path : {mic, system, outside})
            FileIO::writeFile(path, Bytes{1});
        const std::int64_t recording = insertRecording("2025-03-07T10:00:00Z", (day / "meeting-10-00-00-mic.m4a").string());
        MediaFileNames::Tally files;
        {
            const Fault fault = c.arrange();
            if ((c.ownLeft > 0 || c.unknown > 0 || c.unreadFolders > 0) && !fault)
                GTEST_SKIP() << "the fault cannot be put in place here (it needs root)";
            EXPECT_FALSE(db.deleteAudioSegment(recording, &files));
        }
        EXPECT_EQ(files.removed, c.removed);
        EXPECT_EQ(files.ownLeft, c.ownLeft);
        EXPECT_EQ(int(files.leftFiles.size()), c.ownLeft);
        EXPECT_EQ(int(files.unknownFiles.size()), c.unknown);
        EXPECT_EQ(files.othersLeft, c.othersLeft);
        EXPECT_EQ(int(files.unreadFolders.size()), c.unreadFolders);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM pendingDeletion"), c.isNoteKept ? 1 : 0);
        EXPECT_TRUE(FileIO::exists(outside));
        ASSERT_TRUE(db.execute("DELETE FROM pendingDeletion"));
        std::filesystem::remove_all(day);
    }
}

// A note the store will not forget (a full disk) is said, and stays for the
// next start, which finishes it once more.
TEST_F(RecordingDeletion, AForgetThatFailsIsSaidAndTheNoteStays)
{
    const std::filesystem::path track = root.path() / "audio/2025/03/07/meeting-10-00-00-mic.m4a.enc";
    std::filesystem::create_directories(track.parent_path());
    FileIO::writeFile(track, Bytes{1});
    const std::int64_t recording =
        insertRecording("2025-03-07T10:00:00Z", (root.path() / "audio/2025/03/07/meeting-10-00-00-mic.m4a").string());
    ASSERT_TRUE(db.execute("CREATE TRIGGER refuse BEFORE DELETE ON pendingDeletion "
                           "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
    ConsoleCapture console;
    db.deleteAudioSegment(recording);
    EXPECT_FALSE(FileIO::exists(track));
    EXPECT_EQ(console.linesStartingWith("Database: Could not forget 1 finished audio deletions (disk full)").size(), 1u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM pendingDeletion"), 1);

    ASSERT_TRUE(db.execute("DROP TRIGGER refuse"));
    EXPECT_TRUE(db.forgetDeletions(Database::NotedDeletion::Kind::audio, {db.notedDeletions()->front().path}));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM pendingDeletion"), 0);
}

} // namespace
