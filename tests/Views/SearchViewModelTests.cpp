#include "InMemorySearchStore.h"

#include "Storage/TimeFormatting.h"
#include "Views/SearchViewModel.h"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

SearchResult hit(std::int64_t frameId, const std::string &createdAt, std::optional<std::int64_t> chunkId = {})
{
    SearchResult result;
    result.frameId = frameId;
    result.createdAt = createdAt;
    result.chunkId = chunkId;
    return result;
}

SearchResultItem item(std::int64_t id, const std::string &createdAt, std::optional<std::int64_t> chunkId = {})
{
    return SearchResultItem::fromSearchResult(hit(id, createdAt, chunkId), {});
}

TranscriptSearchResult transcriptHit(std::int64_t id)
{
    TranscriptSearchResult result;
    result.transcriptId = id;
    result.segmentStartTime = "2026-03-02T09:00:00Z";
    return result;
}

std::vector<std::string> groupIds(const std::vector<SearchResultGroup> &groups)
{
    std::vector<std::string> ids;
    for (const SearchResultGroup &group : groups)
        ids.push_back(group.id);
    return ids;
}

class SearchModelTest : public testing::Test
{
protected:
    ManualClock clock{utc("2026-03-02T12:00:00Z")};
    InMemorySearchStore store;

    void search(SearchViewModel &model, const std::string &query)
    {
        model.setSearchQuery(query);
        model.performSearch();
        ASSERT_TRUE(processEventsUntil([&] { return !model.isLoading(); }));
    }
};

TEST(GroupSearchResultsTest, KeysAndOrder)
{
    using Ids = std::vector<std::string>;
    // 2026-03-02T10:00:00Z lies in span 2954076 since the epoch.
    const struct
    {
        const char *name;
        std::vector<SearchResultItem> hits;
        Ids groups;
    } cases[] = {
        {"one span", {item(1, "2026-03-02T10:00:00Z"), item(2, "2026-03-02T10:09:59Z")}, {"time-2954076"}},
        {"span boundary",
         {item(1, "2026-03-02T10:09:59Z"), item(2, "2026-03-02T10:10:00Z")},
         {"time-2954077", "time-2954076"}},
        {"chunks 3 s apart",
         {item(1, "2026-03-02T10:00:00Z", 4), item(2, "2026-03-02T10:00:03Z", 5)},
         {"chunk-5", "chunk-4"}},
        {"chunk joins hits of any time",
         {item(1, "2026-03-02T10:00:00Z", 4), item(2, "2026-03-01T08:00:00Z", 4)},
         {"chunk-4"}},
        {"undated last",
         {item(7, "2026-03-02 10:00:00"), item(8, "2025-01-01T00:00:00Z"), item(9, "garbage", 3)},
         {"time-2892816", "frame-7", "chunk-3"}},
        {"newest session first whatever the store order",
         {item(1, "2026-03-02T08:00:00Z"), item(2, "2026-03-02T11:00:00Z"), item(3, "2026-03-02T09:00:00+02:00")},
         {"time-2954082", "time-2954064", "time-2954058"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(groupIds(SearchViewModel::groupSearchResults(c.hits)), c.groups) << c.name;
}

TEST(GroupSearchResultsTest, RepresentativeIsTheFirstHitInStoreOrder)
{
    // As a relevance-ordered store returns them: ranks, not times, decide the order.
    const std::vector<SearchResultItem> hits = {item(1, "2026-03-02T10:01:00Z"), item(2, "2026-03-02T11:05:00Z"),
                                                item(3, "2026-03-02T10:08:00Z"), item(4, "2026-03-02T11:01:00Z")};
    const auto groups = SearchViewModel::groupSearchResults(hits);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].representative.id, 2);
    EXPECT_EQ(groups[0].matchCount, 2);
    EXPECT_EQ(groups[0].allResults[1].id, 4);
    EXPECT_EQ(groups[1].representative.id, 1);
    EXPECT_EQ(groups[1].allResults[1].id, 3);

    const auto single = SearchViewModel::groupSearchResults({item(5, "2026-03-02T10:01:00Z")});
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].representative.id, 5);
    EXPECT_EQ(single[0].allResults.size(), 1u);
    EXPECT_EQ(single[0].matchCount, 1);
}

TEST_F(SearchModelTest, CreationCountsFramesLoadsAppsAndTheRecentWindow)
{
    store.frames = framesEveryFiveSeconds(30, clock.now() - std::chrono::minutes(1));
    store.apps = {"Mail", "Terminal"};
    SearchViewModel model(store, clock);
    EXPECT_EQ(model.totalFrameCount(), 30);
    EXPECT_EQ(model.availableApps(), store.apps);
    EXPECT_EQ(model.timelineFrames().size(), 30u);
    EXPECT_EQ(model.displayedGroupCount(), 20);
    EXPECT_EQ(model.selectedTab(), ViewTab::search);
    EXPECT_EQ(model.resultFilter(), ResultFilter::all);
    EXPECT_EQ(model.sortOrder(), SortOrder::recent);
    EXPECT_TRUE(model.hasMoreMeetings());
    EXPECT_TRUE(model.meetings().empty());
}

TEST_F(SearchModelTest, SearchPublishesOnALaterTurnWithTheQueryAsTyped)
{
    store.frameHits = {hit(3, "2026-03-02T11:00:00Z"), hit(2, "2026-03-02T11:00:05Z"), hit(1, "2026-03-02T09:00:00Z")};
    store.transcriptHits = {transcriptHit(8)};
    SearchViewModel model(store, clock);
    model.setSortOrder(SortOrder::relevant);
    model.setSelectedApps({"Mail", "Notes"});
    model.setResultFilter(ResultFilter::screens);

    model.setSearchQuery("  Error\tlog  \"error\" ");
    int published = 0;
    QObject::connect(&model, &SearchViewModel::groupedSearchResultsChanged, [&] { ++published; });
    model.performSearch();
    EXPECT_TRUE(model.isLoading());
    EXPECT_TRUE(store.frameSearches.empty());
    EXPECT_EQ(model.currentKeywords(), (std::vector<std::string>{"Error", "log", "\"error\""}));

    ASSERT_TRUE(processEventsUntil([&] { return !model.isLoading(); }));
    ASSERT_EQ(store.frameSearches.size(), 1u);
    EXPECT_EQ(store.frameSearches[0].query, "  Error\tlog  \"error\" ");
    EXPECT_FALSE(store.frameSearches[0].sortByRecent);
    EXPECT_EQ(store.frameSearches[0].limit, 500);
    EXPECT_EQ(store.frameSearches[0].includedApps, (std::set<std::string>{"Mail", "Notes"}));
    // The transcripts are searched whatever the filter shows.
    EXPECT_EQ(store.transcriptSearches, std::vector<std::string>{"  Error\tlog  \"error\" "});

    EXPECT_EQ(published, 1);
    EXPECT_EQ(model.searchResults().size(), 3u);
    EXPECT_EQ(model.searchResults()[0].searchKeywords, model.currentKeywords());
    EXPECT_EQ(groupIds(model.groupedSearchResults()), (std::vector<std::string>{"time-2954082", "time-2954070"}));
    EXPECT_EQ(model.transcriptResults().size(), 1u);
    EXPECT_FALSE(model.selectedSearchResultId());
}

TEST_F(SearchModelTest, BlankQueryClearsResultsWithoutLoading)
{
    store.frameHits = {hit(1, "2026-03-02T11:00:00Z")};
    store.transcriptHits = {transcriptHit(8)};
    SearchViewModel model(store, clock);
    search(model, "invoice");
    model.loadMoreGroups();
    model.selectSearchResult(model.searchResults()[0]);

    const auto searches = store.frameSearches.size();
    model.setSearchQuery(" \t\xE3\x80\x80 ");
    model.performSearch();
    EXPECT_FALSE(model.isLoading());
    EXPECT_TRUE(model.searchResults().empty());
    EXPECT_TRUE(model.groupedSearchResults().empty());
    EXPECT_TRUE(model.transcriptResults().empty());
    EXPECT_FALSE(model.selectedSearchResultId());
    EXPECT_EQ(model.displayedGroupCount(), 20);
    EXPECT_EQ(model.currentKeywords(), std::vector<std::string>{"invoice"});
    QCoreApplication::processEvents();
    EXPECT_EQ(store.frameSearches.size(), searches);
}

TEST_F(SearchModelTest, GroupsArePagedByTwenty)
{
    // 45 hits, one per hour: 45 sessions.
    for (int i = 0; i < 45; ++i)
        store.frameHits.push_back(hit(i + 1, TimeFormatting::iso8601(clock.now() - std::chrono::hours(i))));
    SearchViewModel model(store, clock);
    search(model, "x");
    ASSERT_EQ(model.groupedSearchResults().size(), 45u);

    const struct
    {
        int count;
        std::size_t visible;
        bool more;
    } steps[] = {{20, 20, true}, {40, 40, true}, {60, 45, false}, {60, 45, false}};
    for (std::size_t step = 0; step < std::size(steps); ++step) {
        if (step > 0)
            model.loadMoreGroups();
        EXPECT_EQ(model.displayedGroupCount(), steps[step].count) << step;
        EXPECT_EQ(model.visibleGroups().size(), steps[step].visible) << step;
        EXPECT_EQ(model.hasMoreGroups(), steps[step].more) << step;
    }
    EXPECT_EQ(model.visibleGroups()[0].id, model.groupedSearchResults()[0].id);

    // A new search starts again at 20.
    search(model, "y");
    EXPECT_EQ(model.displayedGroupCount(), 20);
}

TEST_F(SearchModelTest, ResultSummaryAndCapturedTime)
{
    const struct
    {
        int hits;
        int perGroup;
        int transcripts;
        ResultFilter filter;
        int frames;
        const char *summary;
    } cases[] = {
        {12, 4, 2, ResultFilter::all, 0, "3 sessions (12 total), 2 transcripts"},
        {1, 1, 0, ResultFilter::all, 0, "1 screenshot"},
        {3, 1, 1, ResultFilter::all, 0, "3 screenshots, 1 transcript"},
        {2, 2, 0, ResultFilter::all, 0, "1 session (2 total)"},
        {12, 4, 2, ResultFilter::transcripts, 0, "2 transcripts"},
        {12, 4, 2, ResultFilter::screens, 0, "3 sessions (12 total)"},
        {12, 4, 0, ResultFilter::transcripts, 0, "Total time captured: 0.00 minutes"},
        {0, 1, 0, ResultFilter::all, 719, "Total time captured: 59.92 minutes"},
        {0, 1, 0, ResultFilter::all, 720, "Total time captured: 1.00 hours"},
        {0, 1, 0, ResultFilter::all, 17279, "Total time captured: 24.00 hours"},
        {0, 1, 0, ResultFilter::all, 17280, "Total time captured: 1.00 days"},
        {0, 1, 0, ResultFilter::all, 100000, "Total time captured: 5.79 days"},
    };
    for (const auto &c : cases) {
        InMemorySearchStore fixture;
        fixture.frames = framesEveryFiveSeconds(c.frames, utc("2020-01-01T00:00:00Z"));
        for (int i = 0; i < c.hits; ++i) {
            // perGroup hits share one chunk.
            fixture.frameHits.push_back(hit(i + 1, "2026-03-02T11:00:00Z", i / c.perGroup));
        }
        for (int i = 0; i < c.transcripts; ++i)
            fixture.transcriptHits.push_back(transcriptHit(i + 1));
        SearchViewModel model(fixture, clock);
        if (c.hits + c.transcripts > 0)
            search(model, "word");
        model.setResultFilter(c.filter);
        EXPECT_EQ(model.resultSummary(), c.summary);
    }
}

TEST_F(SearchModelTest, RefreshWithEmptyQueryKeepsTheGroupsButClearsTheHits)
{
    store.frameHits = {hit(1, "2026-03-02T11:00:00Z"), hit(2, "2026-03-02T09:00:00Z")};
    store.transcriptHits = {transcriptHit(8)};
    SearchViewModel model(store, clock);
    search(model, "invoice");
    model.selectSearchResult(model.searchResults()[0]);
    const QUuid before = model.refreshID();
    store.frames = framesEveryFiveSeconds(10, clock.now());
    store.recordings.push_back({1, "2026-03-02T08:00:00Z"});

    model.setSearchQuery("  ");
    model.refresh();
    EXPECT_TRUE(model.searchResults().empty());
    EXPECT_EQ(model.groupedSearchResults().size(), 2u);
    EXPECT_EQ(model.transcriptResults().size(), 1u);
    EXPECT_FALSE(model.selectedSearchResultId());
    EXPECT_EQ(model.totalFrameCount(), 10);
    EXPECT_EQ(model.timelineFrames().size(), 10u);
    EXPECT_EQ(model.timelineIndex(), 0);
    EXPECT_EQ(model.meetings().size(), 1u);
    EXPECT_NE(model.refreshID(), before);
    EXPECT_FALSE(model.isLoading());

    // With a query, a refresh searches again.
    model.setSearchQuery("invoice");
    model.refresh();
    EXPECT_TRUE(model.isLoading());
    ASSERT_TRUE(processEventsUntil([&] { return !model.isLoading(); }));
    EXPECT_EQ(store.frameSearches.size(), 2u);
    EXPECT_EQ(model.searchResults().size(), 2u);
}

TEST(SearchModelThreads, SearchesRunOffTheMainThreadAndPublishOnIt)
{
    // Answers only when the test lets it, and notes the thread that asked.
    struct BlockingStore : InMemorySearchStore
    {
        std::vector<SearchResult> searchFrames(const std::string &query, bool sortByRecent, int limit,
                                               const std::set<std::string> &includedApps) override
        {
            frameThread = std::this_thread::get_id();
            released.get_future().wait();
            return InMemorySearchStore::searchFrames(query, sortByRecent, limit, includedApps);
        }
        std::vector<TranscriptSearchResult> searchTranscripts(const std::string &query, int limit) override
        {
            transcriptThread = std::this_thread::get_id();
            return InMemorySearchStore::searchTranscripts(query, limit);
        }
        std::promise<void> released;
        std::thread::id frameThread;
        std::thread::id transcriptThread;
    };
    ManualClock clock{utc("2026-03-02T12:00:00Z")};
    BlockingStore store;
    store.frameHits = {hit(1, "2026-03-02T11:00:00Z")};
    store.transcriptHits = {transcriptHit(8)};
    SearchViewModel model(store, clock);
    model.setSearchQuery("invoice");
    model.performSearch();

    // While the store is held, the main thread goes on turning its event loop.
    int turns = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++turns; });
    ticker.start(1);
    EXPECT_TRUE(processEventsUntil([&] { return turns >= 5; }));
    EXPECT_TRUE(model.isLoading());
    EXPECT_TRUE(model.searchResults().empty());

    store.released.set_value();
    ASSERT_TRUE(processEventsUntil([&] { return !model.isLoading(); }));
    EXPECT_EQ(model.searchResults().size(), 1u);
    EXPECT_EQ(model.transcriptResults().size(), 1u);
    EXPECT_NE(store.frameThread, std::this_thread::get_id());
    EXPECT_NE(store.transcriptThread, std::this_thread::get_id());
}

TEST_F(SearchModelTest, OverlappingSearchesLeaveTheLastPublished)
{
    SearchViewModel model(store, clock);
    store.frameHits = {hit(1, "2026-03-02T11:00:00Z")};
    model.setSearchQuery("first");
    model.performSearch();
    model.setSearchQuery("second");
    model.performSearch();
    ASSERT_TRUE(processEventsUntil([&] { return store.frameSearches.size() == 2; }));
    ASSERT_TRUE(processEventsUntil([&] { return !model.isLoading(); }));
    QCoreApplication::processEvents();
    // Each task reads the query when it runs.
    EXPECT_EQ(store.frameSearches[0].query, "second");
    EXPECT_EQ(model.searchResults().size(), 1u);
    EXPECT_EQ(model.currentKeywords(), std::vector<std::string>{"second"});
}

} // namespace
