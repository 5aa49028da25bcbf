#include "InMemorySearchStore.h"

#include "Storage/DatabaseSearchStore.h"
#include "Storage/StoreFixture.h"
#include "Views/SearchViewModel.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

namespace {

// The model over a real encrypted store.
class StoreBackedSearchTest : public StoreFixture
{
protected:
    ManualClock clock{utc("2026-03-02T12:00:00Z")};
    DatabaseSearchStore store{db};

    void search(SearchViewModel &model, const std::string &query)
    {
        model.setSearchQuery(query);
        model.performSearch();
        ASSERT_TRUE(processEventsUntil([&] { return !model.isLoading(); }));
    }
};

TEST_F(StoreBackedSearchTest, SearchGroupsHitsFromTheStore)
{
    const auto mail = insertSegment(insertApp("org.gnome.Evolution", "Mail"), "Inbox");
    const auto term = insertSegment(insertApp("org.gnome.Terminal", "Terminal"), "bash");
    const struct
    {
        const char *createdAt;
        std::int64_t segment;
        std::optional<std::int64_t> chunk;
        const char *text;
    } frames[] = {
        {"2026-03-02T10:00:00Z", mail, {}, "the \"quoted\" invoice is due"},
        {"2026-03-02T10:09:59Z", mail, {}, "invoice reminder"},
        {"2026-03-02T10:10:00Z", term, {}, "grep invoice"},
        {"2026-03-02T09:00:00Z", term, 7, "invoice in a chunk"},
        {"2026-03-02T11:00:00Z", term, 7, "invoice again"},
        {"2026-03-02T11:30:00Z", mail, {}, "nothing to see"},
    };
    for (const auto &f : frames)
        insertText(insertFrame(f.createdAt, f.segment, "done", f.chunk, f.chunk ? std::optional<int>(1) : std::nullopt),
                   f.text);

    SearchViewModel model(store, clock);
    EXPECT_EQ(model.totalFrameCount(), 6);
    EXPECT_EQ(model.availableApps(), (std::vector<std::string>{"Mail", "Terminal"}));

    search(model, "invoice");
    EXPECT_EQ(model.searchResults().size(), 5u);
    std::vector<std::string> ids;
    for (const SearchResultGroup &group : model.groupedSearchResults())
        ids.push_back(group.id + "/" + std::to_string(group.matchCount));
    EXPECT_EQ(ids, (std::vector<std::string>{"chunk-7/2", "time-2954077/1", "time-2954076/2"}));
    EXPECT_EQ(model.resultSummary(), "3 sessions (5 total)");
    ASSERT_TRUE(model.searchResults()[0].snippet);
    EXPECT_NE(model.searchResults()[0].snippet->find("<mark>"), std::string::npos);

    // A word with a double quote inside reaches the store as one phrase.
    search(model, "\"quoted\"");
    ASSERT_EQ(model.searchResults().size(), 1u);
    EXPECT_EQ(model.searchResults()[0].createdAt, "2026-03-02T10:00:00Z");

    model.setSelectedApps({"Mail"});
    search(model, "invoice");
    EXPECT_EQ(model.searchResults().size(), 2u);
    EXPECT_EQ(model.resultSummary(), "1 session (2 total)");
}

// A Meetings row says what is true of the recording now: a completed recording
// whose transcription is still queued (waiting for its turn or for a model) or
// under way shows that, not "Completed".
TEST_F(StoreBackedSearchTest, AMeetingRowShowsATranscriptionStillToCome)
{
    const struct
    {
        const char *recording;
        std::optional<const char *> job;
        const char *shown;
    } cases[] = {
        {"completed", std::nullopt, "completed"}, {"completed", "pending", "pending"},
        {"completed", "running", "running"},      {"completed", "completed", "completed"},
        {"completed", "failed", "completed"},     {"recording", "pending", "recording"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.recording) + " / " + c.job.value_or("no job"));
        const std::int64_t id = insertRecording("2026-03-02T10:00:00Z", "/nowhere/a-mic.m4a", c.recording);
        if (c.job) {
            EXPECT_FALSE(db.updateJobStatus(db.insertTranscriptionJob(id), *c.job));
        }
        SearchViewModel model(store, clock);
        model.loadMeetings();
        ASSERT_EQ(model.meetings().size(), 1u);
        EXPECT_EQ(model.meetingStatus(model.meetings().front()), c.shown);
        ASSERT_FALSE(db.deleteAudioSegment(id));
    }
}

TEST_F(StoreBackedSearchTest, TimelinePagesAndTheDeletedHit)
{
    {
        Database::Transaction transaction(db);
        for (int i = 0; i < 3000; ++i)
            insertFrame(TimeFormatting::iso8601(clock.now() - std::chrono::seconds(5 * (2999 - i))));
        ASSERT_TRUE(transaction.commit());
    }
    SearchViewModel model(store, clock);
    ASSERT_EQ(model.timelineFrames().size(), 1000u);
    model.navigateTimeline(999);
    model.navigateTimeline(500);
    model.navigateTimeline(450);
    ASSERT_EQ(model.timelineIndex(), 1949);
    const std::int64_t next = model.timelineFrames()[1950].id;
    model.navigateTimeline(1);
    EXPECT_EQ(model.timelineIndex(), 1450);
    EXPECT_EQ(model.selectedFrame()->id, next);

    // The hit's frame has gone since the search: the nearest frame stands in.
    const std::optional<FrameRecord> gone = db.getFrame(1500);
    ASSERT_TRUE(gone);
    EXPECT_TRUE(db.execute("DELETE FROM frame WHERE id = 1500"));
    SearchResultItem hit;
    hit.id = 1500;
    hit.createdAt = gone->createdAt;
    model.selectSearchResult(hit);
    EXPECT_EQ(model.timelineFrames().size(), 500u);
    // Frames 1501 and 1499 are both 5 s away; the newer comes first in the window.
    EXPECT_EQ(model.selectedFrame()->id, 1501);
}

// The quit stops the searches before the store closes: the search under way
// ends, the ones queued behind it never start, and the store then closes at
// the first try.
TEST_F(StoreBackedSearchTest, StoppedSearchesEndBeforeTheStoreClosesAndQueuedOnesNeverStart)
{
    insertText(insertFrame("2026-03-02T10:00:00Z"), "invoice due");
    Database closing(root.path() / "db.sqlite", keys);
    DatabaseSearchStore closingStore(closing);
    SearchViewModel model(closingStore, clock);
    int published = 0;
    QObject::connect(&model, &SearchViewModel::searchResultsChanged, [&published] { ++published; });
    {
        // The first search waits for the connection, which this thread holds,
        // while four more queue behind it; then the quit stops them.
        std::unique_lock hold(closing.connectionLock());
        for (int i = 0; i < 5; ++i) {
            model.setSearchQuery("invoice");
            model.performSearch();
            QCoreApplication::processEvents();
        }
        model.stopSearches(std::chrono::steady_clock::now());
    }
    EXPECT_TRUE(model.stopSearches(std::chrono::steady_clock::now() + timeForLiveProgram(std::chrono::seconds(5))));
    EXPECT_TRUE(closing.close());
    QCoreApplication::processEvents();
    EXPECT_LE(published, 1);
}

TEST_F(StoreBackedSearchTest, StarredPagesAndDeletion)
{
    for (int i = 0; i < 60; ++i) {
        Statement insert(db, "INSERT INTO starredMoment (timestamp, frameId, appName) VALUES (?, NULL, 'Mail')");
        insert.bind(1, TimeFormatting::iso8601(clock.now() - std::chrono::hours(i)));
        ASSERT_GT(insert.insert(), 0);
    }
    SearchViewModel model(store, clock);
    model.loadStarred();
    EXPECT_EQ(model.starredMoments().size(), 50u);
    model.loadMoreStarred();
    EXPECT_EQ(model.starredMoments().size(), 60u);
    EXPECT_FALSE(model.hasMoreStarred());
    model.deleteStarredMoment(model.starredMoments()[55]);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM starredMoment"), 59);
    EXPECT_EQ(model.starredMoments().size(), 50u);
    EXPECT_TRUE(model.hasMoreStarred());

    model.setStarredDateFilter(utc("2026-03-01T12:00:00Z"));
    EXPECT_EQ(model.starredMoments().size(), 24u); // all of 1 March, Berlin time
}

} // namespace
