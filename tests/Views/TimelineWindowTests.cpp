#include "InMemorySearchStore.h"

#include "Storage/TimeFormatting.h"
#include "Support/TestSupport.h"
#include "Views/SearchViewModel.h"

#include <gtest/gtest.h>

namespace {

class TimelineTest : public testing::Test
{
protected:
    ManualClock clock{utc("2026-03-02T12:00:00Z")};
    InMemorySearchStore store;

    static std::int64_t currentId(const SearchViewModel &model)
    {
        EXPECT_TRUE(model.selectedFrame());
        EXPECT_EQ(model.selectedFrame()->id, model.timelineFrames()[std::size_t(model.timelineIndex())].id);
        return model.selectedFrame() ? model.selectedFrame()->id : -1;
    }
};

TEST(TimelineThresholdTest, DependsOnTheWindowSize)
{
    const std::pair<int, int> cases[] = {{0, 5}, {19, 5}, {20, 5}, {21, 5}, {100, 25}, {199, 49}, {200, 50}, {2000, 50}};
    for (const auto &[frames, threshold] : cases)
        EXPECT_EQ(SearchViewModel::loadThreshold(frames), threshold) << frames;
}

TEST_F(TimelineTest, EmptyStoreGivesAnEmptyWindowThatIgnoresSteps)
{
    SearchViewModel model(store, clock);
    for (int step : {0, 1, -1, 1000, -1000}) {
        model.navigateTimeline(step);
        EXPECT_TRUE(model.timelineFrames().empty());
        EXPECT_EQ(model.timelineIndex(), 0);
        EXPECT_FALSE(model.selectedFrame());
    }
    model.loadTimelineAround(clock.now(), 5);
    EXPECT_TRUE(model.timelineFrames().empty());
    EXPECT_EQ(model.timelineIndex(), 0);
    EXPECT_FALSE(model.selectedFrame());
}

TEST_F(TimelineTest, RecentWindowTakesTheLastFourHoursElseTheLatest500)
{
    // 3000 frames every 5 s up to now: the last 4 hours hold 2881, of which 1000 are taken.
    store.frames = framesEveryFiveSeconds(3000, clock.now());
    SearchViewModel recent(store, clock);
    ASSERT_EQ(recent.timelineFrames().size(), 1000u);
    EXPECT_EQ(currentId(recent), 3000);
    EXPECT_EQ(recent.timelineFrames().back().id, 2001);
    EXPECT_TRUE(recent.timelineFrames()[0].searchKeywords.empty());

    // Nothing in the last 4 hours: the newest 500 of the older frames.
    store.frames = framesEveryFiveSeconds(800, clock.now() - std::chrono::hours(5));
    SearchViewModel older(store, clock);
    ASSERT_EQ(older.timelineFrames().size(), 500u);
    EXPECT_EQ(currentId(older), 800);
    EXPECT_EQ(older.timelineIndex(), 0);
}

TEST_F(TimelineTest, PagesKeepTheTargetOnItsFrame)
{
    // 6000 frames; "now" lies at frame 3000, so 3000 newer frames exist beyond the
    // recent window (frames 2001…3000).
    store.frames = framesEveryFiveSeconds(6000, clock.now() + std::chrono::seconds(5 * 3000));
    SearchViewModel model(store, clock);
    ASSERT_EQ(model.timelineFrames().size(), 1000u);
    ASSERT_EQ(currentId(model), 3000);

    ConsoleCapture console;
    model.navigateTimeline(999); // reaches 1000 - 50: one older page
    model.navigateTimeline(500); // 1499 reaches 1500 - 50: another
    EXPECT_EQ(console.lines(), (std::vector<std::string>{"Loaded 500 older frames, total: 1500",
                                                         "Loaded 500 older frames, total: 2000"}));
    model.navigateTimeline(450);
    ASSERT_EQ(model.timelineFrames().size(), 2000u);
    ASSERT_EQ(model.timelineIndex(), 1949);

    // 1950 reaches 2000 - 50: 500 older frames appended, 500 newest cut.
    const std::int64_t next = model.timelineFrames()[1950].id;
    model.navigateTimeline(1);
    EXPECT_EQ(model.timelineFrames().size(), 2000u);
    EXPECT_EQ(model.timelineIndex(), 1450);
    EXPECT_EQ(currentId(model), next);
    EXPECT_EQ(model.timelineFrames()[0].id, 2500);

    // A huge step toward newer frames loads one page and stops at the newest.
    model.navigateTimeline(-5000);
    EXPECT_EQ(model.timelineIndex(), 0);
    EXPECT_EQ(currentId(model), 3000);
    model.navigateTimeline(10);
    ASSERT_EQ(model.timelineIndex(), 10);

    // 9 is within 50 of the front: 500 newer frames put in front, 500 oldest cut.
    const std::int64_t previous = model.timelineFrames()[9].id;
    console.clear();
    model.navigateTimeline(-1);
    EXPECT_EQ(console.lines(), std::vector<std::string>{"Loaded 500 newer frames, total: 2000"});
    EXPECT_EQ(model.timelineIndex(), 509);
    EXPECT_EQ(currentId(model), previous);
    EXPECT_EQ(model.timelineFrames()[0].id, 3500);
    for (std::size_t i = 1; i < model.timelineFrames().size(); ++i)
        ASSERT_EQ(model.timelineFrames()[i].id, model.timelineFrames()[i - 1].id - 1) << i;
}

TEST_F(TimelineTest, LargeStepsClampAtTheEnds)
{
    store.frames = framesEveryFiveSeconds(100, clock.now());
    SearchViewModel model(store, clock);
    model.navigateTimeline(3);
    model.navigateTimeline(-1000);
    EXPECT_EQ(model.timelineIndex(), 0);
    model.navigateTimeline(1000);
    EXPECT_EQ(model.timelineIndex(), 99);
    EXPECT_EQ(currentId(model), 1);
    model.navigateTimeline(0);
    EXPECT_EQ(model.timelineIndex(), 99);
    model.navigateTimeline(-2);
    EXPECT_EQ(currentId(model), 3);
}

TEST_F(TimelineTest, ChoosingAHitLoadsTheWindowAroundIt)
{
    store.frames = framesEveryFiveSeconds(1000, clock.now());
    // Another frame stored at exactly the anchor's time is in neither half.
    FrameRecord twin = store.frames[499];
    twin.id = 5000;
    store.frames.push_back(twin);
    store.frameHits = {};
    SearchViewModel model(store, clock);
    model.setSearchQuery("invoice");
    model.performSearch();
    ASSERT_TRUE(processEventsUntil([&] { return !model.isLoading(); }));

    SearchResult hit;
    hit.frameId = 500;
    hit.createdAt = store.frames[499].createdAt;
    model.selectSearchResult(SearchResultItem::fromSearchResult(hit, model.currentKeywords()));
    EXPECT_EQ(model.selectedSearchResultId(), 500);
    ASSERT_EQ(model.timelineFrames().size(), 501u);
    EXPECT_EQ(model.timelineFrames()[0].id, 750);
    EXPECT_EQ(model.timelineFrames()[500].id, 250);
    EXPECT_EQ(model.timelineIndex(), 250);
    EXPECT_EQ(currentId(model), 500);
    EXPECT_EQ(model.selectedFrame()->searchKeywords, std::vector<std::string>{"invoice"});

    // After a jump to the latest frame the preview gets no words to outline.
    model.jumpToLatest();
    EXPECT_EQ(currentId(model), 1000);
    EXPECT_TRUE(model.selectedFrame()->searchKeywords.empty());
    EXPECT_EQ(model.selectedSearchResultId(), 500);
}

TEST_F(TimelineTest, ADeletedHitsFrameIsReplacedByTheNearest)
{
    store.frames = framesEveryFiveSeconds(1000, clock.now());
    // Frame 500 is gone; the hit's time lies 2 s after frame 499 and 3 s before 501.
    const std::string hitTime = TimeFormatting::iso8601(utc(store.frames[498].createdAt) + std::chrono::seconds(2));
    store.frames.erase(store.frames.begin() + 499);
    SearchViewModel model(store, clock);

    SearchResult hit;
    hit.frameId = 500;
    hit.createdAt = hitTime;
    model.selectSearchResult(SearchResultItem::fromSearchResult(hit, {}));
    EXPECT_EQ(model.selectedSearchResultId(), 500);
    ASSERT_EQ(model.timelineFrames().size(), 500u);
    EXPECT_EQ(model.timelineFrames()[0].id, 750);
    EXPECT_EQ(currentId(model), 499);

    // Equally close frames: the first (newer) one wins.
    model.loadTimelineAround(utc(store.frames[400].createdAt) + std::chrono::milliseconds(2500), std::nullopt);
    EXPECT_EQ(currentId(model), 402);
}

TEST_F(TimelineTest, AHitWithAnUnreadableTimeLeavesTheWindow)
{
    store.frames = framesEveryFiveSeconds(50, clock.now());
    SearchViewModel model(store, clock);
    model.navigateTimeline(7);
    SearchResultItem broken;
    broken.id = 33;
    broken.createdAt = "2026-03-02 11:00:00";
    model.selectSearchResult(broken);
    EXPECT_EQ(model.selectedSearchResultId(), 33);
    EXPECT_EQ(model.timelineFrames().size(), 50u);
    EXPECT_EQ(model.timelineIndex(), 7);
}

TEST_F(TimelineTest, AStripFrameInTheWindowOnlyMovesThePosition)
{
    store.frames = framesEveryFiveSeconds(3000, clock.now());
    SearchViewModel model(store, clock);
    const int readsBefore = store.frameReads;
    model.selectFrameFromTimeline(store.frames[2989]);
    EXPECT_EQ(model.timelineIndex(), 10);
    EXPECT_EQ(model.timelineFrames().size(), 1000u);
    EXPECT_EQ(store.frameReads, readsBefore);

    // A frame outside the window loads the window around it.
    model.selectFrameFromTimeline(store.frames[99]);
    EXPECT_EQ(currentId(model), 100);
    EXPECT_EQ(model.timelineFrames().size(), 100u + 250u);
    EXPECT_FALSE(model.selectedSearchResultId());
}

} // namespace
