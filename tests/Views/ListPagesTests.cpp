#include "InMemorySearchStore.h"

#include "Storage/TimeFormatting.h"
#include "Views/PopoverStyle.h"
#include "Views/SearchMeetingsList.h"
#include "Views/SearchViewModel.h"

#include <QLabel>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

class ListPagesTest : public testing::Test
{
protected:
    ManualClock clock{utc("2026-03-02T12:00:00Z")};
    InMemorySearchStore store;

    // `count` recordings an hour apart, ids 1…count, the newest starting `newest`.
    void addRecordings(int count, TimePoint newest)
    {
        for (int i = 1; i <= count; ++i) {
            AudioSegmentRecord recording;
            recording.id = i;
            recording.startTime = TimeFormatting::iso8601(newest - std::chrono::hours(count - i));
            store.recordings.push_back(recording);
        }
    }
    void addStarred(int count, TimePoint newest)
    {
        for (int i = 1; i <= count; ++i) {
            StarredMomentRecord moment;
            moment.id = i;
            moment.timestamp = TimeFormatting::iso8601(newest - std::chrono::hours(count - i));
            store.starred.push_back(moment);
        }
    }
};

TEST_F(ListPagesTest, MeetingsArePagedByFifty)
{
    addRecordings(120, clock.now());
    SearchViewModel model(store, clock);
    EXPECT_TRUE(model.meetings().empty()); // nothing is loaded at creation
    model.loadMeetings();

    const struct
    {
        std::size_t size;
        bool more;
    } steps[] = {{50, true}, {100, true}, {120, false}, {120, false}};
    for (std::size_t step = 0; step < std::size(steps); ++step) {
        if (step > 0)
            model.loadMoreMeetings();
        EXPECT_EQ(model.meetings().size(), steps[step].size) << step;
        EXPECT_EQ(model.hasMoreMeetings(), steps[step].more) << step;
    }
    EXPECT_EQ(model.meetings().front().id, 120);
    EXPECT_EQ(model.meetings().back().id, 1);
}

TEST_F(ListPagesTest, AFullLastPageIsFollowedByAnEmptyOne)
{
    addStarred(50, clock.now());
    SearchViewModel model(store, clock);
    model.loadStarred();
    EXPECT_EQ(model.starredMoments().size(), 50u);
    EXPECT_TRUE(model.hasMoreStarred());
    model.loadMoreStarred();
    EXPECT_EQ(model.starredMoments().size(), 50u);
    EXPECT_FALSE(model.hasMoreStarred());

    InMemorySearchStore empty;
    SearchViewModel none(empty, clock);
    none.loadStarred();
    EXPECT_TRUE(none.starredMoments().empty());
    EXPECT_FALSE(none.hasMoreStarred());
}

TEST_F(ListPagesTest, TheNextPageStartsStrictlyBeforeTheLastStartText)
{
    addRecordings(51, clock.now());
    // Recording 52 starts at the same stored text as the 50th shown (id 2).
    AudioSegmentRecord twin = store.recordings[1];
    twin.id = 52;
    store.recordings.insert(store.recordings.begin(), twin);
    SearchViewModel model(store, clock);
    model.loadMeetings();
    ASSERT_EQ(model.meetings().back().startTime, twin.startTime);
    model.loadMoreMeetings();
    ASSERT_EQ(model.meetings().size(), 51u);
    EXPECT_EQ(model.meetings().back().id, 1);
    EXPECT_FALSE(model.hasMoreMeetings());
    // Only one of the two recordings that share the start text is listed.
    const auto twins = std::count_if(model.meetings().begin(), model.meetings().end(),
                                     [&](const AudioSegmentRecord &r) { return r.startTime == twin.startTime; });
    EXPECT_EQ(twins, 1);
}

TEST_F(ListPagesTest, DayFilterShowsTheWholeLocalDay)
{
    // 120 recordings an hour apart up to 13:00 local on 2 March (Berlin).
    addRecordings(120, clock.now());
    SearchViewModel model(store, clock);
    model.loadMeetings();

    // 1 March local: 24 recordings, none paged.
    model.setMeetingDateFilter(utc("2026-03-01T11:00:00Z"));
    EXPECT_EQ(model.meetings().size(), 24u);
    EXPECT_FALSE(model.hasMoreMeetings());
    EXPECT_EQ(model.meetings().front().startTime, "2026-03-01T22:00:00Z"); // 23:00 local
    EXPECT_EQ(model.meetings().back().startTime, "2026-02-28T23:00:00Z");  // 00:00 local

    // A request for more does nothing while a day is chosen.
    model.loadMoreMeetings();
    EXPECT_EQ(model.meetings().size(), 24u);

    // The same day again reloads.
    const int loads = store.recordingDayLoads;
    model.setMeetingDateFilter(utc("2026-03-01T11:00:00Z"));
    EXPECT_EQ(store.recordingDayLoads, loads + 1);

    // A day without recordings, then back to the pages.
    model.setMeetingDateFilter(utc("2026-01-01T11:00:00Z"));
    EXPECT_TRUE(model.meetings().empty());
    EXPECT_FALSE(model.hasMoreMeetings());
    model.setMeetingDateFilter(std::nullopt);
    EXPECT_EQ(model.meetings().size(), 50u);
    EXPECT_TRUE(model.hasMoreMeetings());
    EXPECT_EQ(model.meetings().front().id, 120);
}

TEST_F(ListPagesTest, DeletingAStarredMomentReloadsTheFirstPage)
{
    addStarred(170, clock.now());
    SearchViewModel model(store, clock);
    model.loadStarred();
    model.loadMoreStarred();
    model.loadMoreStarred();
    ASSERT_EQ(model.starredMoments().size(), 150u);

    const StarredMomentRecord doomed = model.starredMoments()[120];
    model.deleteStarredMoment(doomed);
    EXPECT_EQ(store.starred.size(), 169u);
    EXPECT_EQ(model.starredMoments().size(), 50u);
    EXPECT_TRUE(model.hasMoreStarred());

    // With a day chosen, the day's moments come back.
    model.setStarredDateFilter(utc("2026-03-02T08:00:00Z"));
    const std::size_t today = model.starredMoments().size();
    EXPECT_EQ(today, 14u); // 00:00 to 13:00 local
    model.deleteStarredMoment(model.starredMoments()[0]);
    EXPECT_EQ(model.starredMoments().size(), today - 1);
    EXPECT_FALSE(model.hasMoreStarred());
}


// A Meetings row says what became of the recording's transcription: queued or
// under way, and a completion that left a track out, named by the job's note.
TEST_F(ListPagesTest, AMeetingsStatusSaysAJobUnderWayOrATrackLeftOut)
{
    const struct
    {
        const char *recording;
        std::optional<std::string> job; // none: no job
        std::optional<std::string> note;
        std::string shown;
    } cases[] = {
        {"completed", std::nullopt, std::nullopt, "completed"},
        {"recording", std::nullopt, std::nullopt, "recording"},
        {"completed", "pending", "Not transcribed yet: Too many open files. It is tried again after a pause.", "pending"},
        {"completed", "running", std::nullopt, "running"},
        {"completed", "completed", std::nullopt, "completed"},
        {"completed", "completed", "Transcribed without the system audio track: it could not be read (Input/output error)",
         "completed without the system audio track"},
        {"completed", "completed", "Transcribed without the microphone track: there is no file at /a/b-mic.m4a",
         "completed without the microphone track"},
        {"completed", "failed", "Audio file not found", "completed"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        AudioSegmentRecord recording;
        recording.id = static_cast<std::int64_t>(i + 1);
        recording.startTime = TimeFormatting::iso8601(clock.now() - std::chrono::hours(i));
        recording.status = cases[i].recording;
        store.recordings.push_back(recording);
        if (cases[i].job)
            store.jobs[recording.id] = TranscriptionJobRecord{.id = recording.id, .audioSegmentId = recording.id,
                                                              .status = *cases[i].job, .errorMessage = cases[i].note};
    }
    SearchViewModel model(store, clock);
    model.loadMeetings();
    ASSERT_EQ(model.meetings().size(), std::size(cases));
    for (const AudioSegmentRecord &meeting : model.meetings()) {
        SCOPED_TRACE("case " + std::to_string(meeting.id - 1));
        const std::string &shown = cases[meeting.id - 1].shown;
        EXPECT_EQ(model.meetingStatus(meeting), shown);
        // The row reads it as a sentence, in orange unless simply completed.
        const MeetingRow row(meeting, model.meetingStatus(meeting));
        QString expected = QString::fromStdString(shown);
        expected[0] = expected[0].toUpper();
        EXPECT_EQ(row.findChild<QLabel *>(QStringLiteral("status"))->text(), expected);
        EXPECT_EQ(MeetingRow::statusColor(model.meetingStatus(meeting)),
                  shown == "completed" ? PopoverStyle::green() : PopoverStyle::orange());
    }
}

} // namespace
