#include "StoreFixture.h"

namespace {

class WorkspaceQueries : public StoreFixture
{
protected:
    std::int64_t attendee(const std::string &name, bool owner = false)
    {
        Statement insert(db, "INSERT INTO superAttendee (name, title, isOwner) VALUES (?, 'Engineer', ?)");
        insert.bind(1, name).bind(2, owner ? 1 : 0);
        return insert.insert();
    }

    void link(std::int64_t recording, std::int64_t person)
    {
        ASSERT_TRUE(db.execute("INSERT INTO superMeetingAttendee (audioSegmentId, attendeeId) VALUES (" +
                               std::to_string(recording) + ", " + std::to_string(person) + ")"));
    }

    void summary(std::int64_t recording, const std::string &name, const std::string &actionItems)
    {
        Statement insert(db, "INSERT INTO superMeetingSummary (audioSegmentId, meetingName, summary, actionItems) "
                             "VALUES (?, ?, 'We agreed.', ?)");
        insert.bind(1, recording).bind(2, name).bind(3, actionItems);
        ASSERT_TRUE(insert.run());
    }

    std::vector<std::string> names(const std::vector<SuperAttendee> &attendees)
    {
        std::vector<std::string> result;
        for (const SuperAttendee &a : attendees)
            result.push_back(a.name);
        return result;
    }
};

using Names = std::vector<std::string>;

TEST_F(WorkspaceQueries, TheOwnerComesFirstAndThereIsAtMostOne)
{
    const std::int64_t carol = attendee("Carol");
    const std::int64_t bob = attendee("Bob");
    attendee("Alice");
    EXPECT_EQ(names(db.getAllAttendees()), (Names{"Alice", "Bob", "Carol"}));

    db.setOwnerAttendee(carol);
    EXPECT_EQ(names(db.getAllAttendees()), (Names{"Carol", "Alice", "Bob"}));
    db.setOwnerAttendee(bob);
    const std::vector<SuperAttendee> all = db.getAllAttendees();
    EXPECT_EQ(names(all), (Names{"Bob", "Alice", "Carol"}));
    EXPECT_TRUE(all[0].isOwner);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM superAttendee WHERE isOwner = 1"), 1);
    EXPECT_EQ(all[0].title, "Engineer");
    EXPECT_FALSE(all[0].organization || all[0].notes || all[0].personalInterests);
    EXPECT_EQ(all[0].createdAt.size(), 19u); // SQLite's own form
}

TEST_F(WorkspaceQueries, ActionItemsReadFromAnObjectAnArrayOrNothing)
{
    struct Case
    {
        const char *stored;
        Names owner;
        Names others;
    };
    const Case cases[] = {
        {R"({"owner":["Send deck","Book room"]})", {"Send deck", "Book room"}, {}},
        {R"({"owner":["a"],"others":["b","c"]})", {"a"}, {"b", "c"}},
        {R"({"others":["only theirs"]})", {}, {"only theirs"}},
        {R"(["one","two","three"])", {"one", "two", "three"}, {}},
        {R"({"owner":"not a list"})", {}, {}},
        {R"({"owner":["a", 5]})", {}, {}},
        {R"([1, 2])", {}, {}},
        {"- buy milk", {}, {}},
        {"", {}, {}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        summary(insertRecording("2025-03-07T10:00:0" + std::to_string(i) + "Z"), "Meeting " + std::to_string(i),
                cases[i].stored);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::optional<MeetingSummaryRecord> read = db.getMeetingSummary(std::int64_t(i + 1));
        ASSERT_TRUE(read) << cases[i].stored;
        EXPECT_EQ(read->ownerActionItems, cases[i].owner) << cases[i].stored;
        EXPECT_EQ(read->othersActionItems, cases[i].others) << cases[i].stored;
        EXPECT_EQ(read->meetingName, "Meeting " + std::to_string(i));
        EXPECT_EQ(read->summary, "We agreed.");
    }
    EXPECT_FALSE(db.getMeetingSummary(99));
    const std::map<std::int64_t, std::string> summaryNames = db.getAllMeetingSummaryNames();
    EXPECT_EQ(summaryNames.size(), std::size(cases));
    EXPECT_EQ(summaryNames.at(2), "Meeting 1");
}

TEST_F(WorkspaceQueries, MeetingsAttendeesAndAttributionsJoinAndDeletingAContactKeepsTheMeeting)
{
    const std::int64_t early = insertRecording("2025-03-07T09:00:00Z");
    const std::int64_t late = insertRecording("2025-03-07T15:00:00Z");
    const std::int64_t zoe = attendee("Zoe");
    const std::int64_t me = attendee("Me", true);
    const std::int64_t ann = attendee("Ann");
    link(early, zoe);
    link(early, me);
    link(early, ann);
    link(late, zoe);
    const std::int64_t line = insertTranscript(early, 0, "hello");
    const std::int64_t other = insertTranscript(late, 0, "bye");
    ASSERT_TRUE(db.execute("INSERT INTO superSpeakerAttribution (transcriptId, attendeeId) VALUES (" +
                           std::to_string(line) + ", " + std::to_string(zoe) + "), (" + std::to_string(other) +
                           ", " + std::to_string(zoe) + ")"));

    EXPECT_EQ(names(db.getAttendeesForMeeting(early)), (Names{"Me", "Ann", "Zoe"}));
    const std::vector<SuperSpeakerAttribution> attributions = db.getAttributionsForMeeting(early);
    ASSERT_EQ(attributions.size(), 1u);
    EXPECT_EQ(attributions[0].transcriptId, line);
    EXPECT_EQ(attributions[0].attendeeName, "Zoe");
    const std::vector<AudioSegmentRecord> meetings = db.getMeetingsForAttendee(zoe);
    ASSERT_EQ(meetings.size(), 2u);
    EXPECT_EQ(meetings[0].id, late);
    EXPECT_EQ(meetings[1].startTime, "2025-03-07T09:00:00Z");

    db.deleteAttendee(zoe);
    EXPECT_EQ(names(db.getAttendeesForMeeting(early)), (Names{"Me", "Ann"}));
    EXPECT_TRUE(db.getAttributionsForMeeting(early).empty());
    EXPECT_TRUE(db.getMeetingsForAttendee(zoe).empty());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM superAttendee"), 2);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audioSegment"), 2);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM transcript"), 2);
}

TEST_F(WorkspaceQueries, AContactChangeThatFailsPartWayChangesNothing)
{
    const std::int64_t recording = insertRecording("2025-03-07T09:00:00Z");
    const std::int64_t carol = attendee("Carol", true);
    const std::int64_t zoe = attendee("Zoe");
    link(recording, zoe);
    const std::int64_t line = insertTranscript(recording, 0, "hello");
    ASSERT_TRUE(db.execute("INSERT INTO superSpeakerAttribution (transcriptId, attendeeId) VALUES (" +
                           std::to_string(line) + ", " + std::to_string(zoe) + ")"));

    // The last step of each is refused: the steps before it are undone too.
    ASSERT_TRUE(db.execute("CREATE TRIGGER refuseDelete BEFORE DELETE ON superAttendee "
                           "BEGIN SELECT RAISE(ABORT, 'no'); END"));
    ASSERT_TRUE(db.execute("CREATE TRIGGER refuseOwner BEFORE UPDATE OF isOwner ON superAttendee "
                           "WHEN NEW.isOwner = 1 BEGIN SELECT RAISE(ABORT, 'no'); END"));
    db.deleteAttendee(zoe);
    EXPECT_EQ(names(db.getAttendeesForMeeting(recording)), Names{"Zoe"});
    EXPECT_EQ(db.getAttributionsForMeeting(recording).size(), 1u);

    db.setOwnerAttendee(zoe);
    const std::vector<SuperAttendee> all = db.getAllAttendees();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].id, carol);
    EXPECT_TRUE(all[0].isOwner);
}

} // namespace
