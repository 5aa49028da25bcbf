// A recording's deletion wins over the work still under way for it: whatever
// belongs to it and arrives late is dropped, not written back.
#include "StoreFixture.h"

#include <functional>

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

} // namespace
