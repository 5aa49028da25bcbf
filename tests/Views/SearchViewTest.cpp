#include "FramePreviewTestFixture.h"
#include "InMemorySearchStore.h"
#include "LayoutChecks.h"

#include "App/NotificationCenter.h"
#include "Storage/DatabaseSearchStore.h"
#include "Views/FramePreviewView.h"
#include "Views/NavigationState.h"
#include "Views/SearchListParts.h"
#include "Views/SearchKeyboardNavigation.h"
#include "Views/SearchMeetingsList.h"
#include "Views/SearchResultRows.h"
#include "Views/SearchStarredList.h"
#include "Views/SearchView.h"
#include "Views/SearchViewModel.h"
#include "Views/SearchWindow.h"
#include "Views/SearchDateTimePicker.h"
#include "Views/TimelineView.h"
#include "Support/KeptPicture.h"

#include <QComboBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

#include <gtest/gtest.h>

namespace {

// A search view over a store held in memory, with the frame store, database and
// picture loader of a temporary data root for the preview, the strip and the
// recording reads, and a recorder in place of the meeting review window.
class SearchViewTest : public StoredFramesFixture
{
protected:
    struct Opened
    {
        AudioSegmentRecord recording;
        std::optional<double> seekTo;
    };

    SearchViewTest()
    {
        store.frames = framesEveryFiveSeconds(30, clock.now() - std::chrono::minutes(1));
        store.apps = {"Editor", "Terminal"};
    }

    SearchView &view()
    {
        if (!m_view) {
            m_view = std::make_unique<SearchView>(SearchView::Services{
                store, clock, timelineStore, loader,
                [this](const AudioSegmentRecord &r, std::optional<double> at) { opened.push_back({r, at}); }});
            m_view->resize(1100, 700);
            m_view->show();
            m_view->activateWindow();
            EXPECT_TRUE(QTest::qWaitForWindowActive(m_view.get()));
        }
        return *m_view;
    }
    SearchViewModel &model() { return view().viewModel(); }

    // `groups` sessions of `perGroup` hits each, ten minutes apart, newest first.
    void addHits(int groups, int perGroup)
    {
        std::int64_t id = 1000;
        for (int g = 0; g < groups; ++g) {
            for (int h = 0; h < perGroup; ++h) {
                SearchResult hit;
                hit.frameId = ++id;
                hit.createdAt = TimeFormatting::iso8601(clock.now() - std::chrono::minutes(10 * g + 15) -
                                                        std::chrono::seconds(5 * h));
                hit.imagePath = "hits/" + std::to_string(id) + ".jpg";
                hit.appName = "Editor";
                hit.windowTitle = "Notes " + std::to_string(g);
                hit.snippet = "the <mark>harbour</mark> plan";
                store.frameHits.push_back(hit);
                FrameRecord frame = frameAt(hit.frameId, utc(hit.createdAt));
                frame.imagePath = hit.imagePath;
                store.frames.push_back(frame);
            }
        }
    }
    void addTranscriptHit(std::int64_t recordingId, double offset)
    {
        TranscriptSearchResult hit;
        hit.transcriptId = static_cast<std::int64_t>(store.transcriptHits.size()) + 1;
        hit.audioSegmentId = recordingId;
        hit.startOffset = offset;
        hit.text = "the harbour plan";
        hit.snippet = "the <mark>harbour</mark> plan";
        hit.segmentStartTime = "2026-03-02T10:00:00Z";
        store.transcriptHits.push_back(hit);
    }
    void search(const std::string &query)
    {
        view().searchField()->setFocus();
        QTest::keyClicks(view().searchField(), QString::fromStdString(query));
        QTest::keyClick(view().searchField(), Qt::Key_Return);
        settle();
    }
    // Lets a search that was started publish and the list rebuild.
    void settle()
    {
        ASSERT_TRUE(processEventsUntil([&] { return !model().isLoading(); }));
        QTest::qWait(20);
    }
    std::size_t searches() const { return store.frameSearches.size(); }

    ManualClock clock{utc("2026-03-02T12:00:00Z")};
    InMemorySearchStore store;
    std::vector<Opened> opened;

private:
    std::unique_ptr<SearchView> m_view;
};

TEST_F(SearchViewTest, TypingStartsNothingAndEnterSearchesOnceAndLeavesTheField)
{
    addHits(1, 1);
    view().searchField()->setFocus();
    QTest::keyClicks(view().searchField(), QStringLiteral("harbour"));
    EXPECT_EQ(model().searchQuery(), "harbour");
    EXPECT_TRUE(view().clearButton()->isVisible());
    QTest::qWait(20);
    EXPECT_EQ(searches(), 0u);
    EXPECT_EQ(view().contentState(), SearchView::ContentState::noResults);

    QTest::keyClick(view().searchField(), Qt::Key_Return);
    EXPECT_FALSE(view().isSearchFieldFocused());
    EXPECT_EQ(view().contentState(), SearchView::ContentState::searching);
    ASSERT_TRUE(processEventsUntil([&] { return view().contentState() == SearchView::ContentState::results; }));
    EXPECT_EQ(searches(), 1u);

    // The clear button empties the field only: the results stay on screen.
    QTest::mouseClick(view().clearButton(), Qt::LeftButton);
    EXPECT_EQ(model().searchQuery(), "");
    EXPECT_FALSE(view().clearButton()->isVisible());
    EXPECT_EQ(view().contentState(), SearchView::ContentState::results);
    EXPECT_EQ(searches(), 1u);
    // Enter on the empty field clears the results: the idle state is back.
    view().searchField()->setFocus();
    QTest::keyClick(view().searchField(), Qt::Key_Return);
    EXPECT_EQ(view().contentState(), SearchView::ContentState::idle);
    EXPECT_TRUE(view().idleCaptureLabel()->text().startsWith(QStringLiteral("Total time captured: ")));
}

TEST_F(SearchViewTest, SortAndApplicationChangesSearchAgainButTheResultFilterDoesNot)
{
    addHits(2, 2);
    search("harbour");
    ASSERT_EQ(searches(), 1u);

    view().chooseSortOrder(SortOrder::relevant);
    settle();
    EXPECT_EQ(searches(), 2u);
    EXPECT_FALSE(store.frameSearches.back().sortByRecent);
    view().chooseSortOrder(SortOrder::relevant); // the same value is no change
    EXPECT_EQ(searches(), 2u);

    view().chooseResultFilter(ResultFilter::transcripts);
    view().chooseResultFilter(ResultFilter::all);
    settle();
    EXPECT_EQ(searches(), 2u);

    view().chooseApp(std::nullopt); // "All Apps" with nothing chosen
    settle();
    EXPECT_EQ(searches(), 2u);
    view().chooseApp("Editor");
    view().chooseApp("Terminal");
    settle();
    EXPECT_EQ(searches(), 4u);
    EXPECT_EQ(store.frameSearches.back().includedApps, (std::set<std::string>{"Editor", "Terminal"}));
    EXPECT_EQ(view().appMenuButton()->text(), QStringLiteral("Apps (2)"));
    view().chooseApp("Terminal"); // chosen again: removed, and searched again
    settle();
    EXPECT_EQ(store.frameSearches.back().includedApps, (std::set<std::string>{"Editor"}));
    view().chooseApp(std::nullopt);
    settle();
    EXPECT_EQ(searches(), 6u);
    EXPECT_TRUE(store.frameSearches.back().includedApps.empty());
    EXPECT_EQ(view().appMenuButton()->text(), QStringLiteral("All Apps"));
}

TEST(SearchViewContent, ChoiceOfTheContentArea)
{
    using State = SearchView::ContentState;
    struct Case
    {
        bool loading, filtered;
        std::string query;
        bool noScreen, noTranscripts;
        State state;
    };
    const Case cases[] = {
        {true, true, "a", false, false, State::searching},
        {false, false, "a", false, true, State::noResults},   // every hit hidden by the filter
        {false, false, " ", true, true, State::noResults},    // the query as typed, untrimmed
        {false, false, "", false, true, State::results},      // hidden hits with an empty query
        {false, false, "", true, true, State::idle},
        {false, true, "", false, true, State::results},
    };
    for (const Case &c : cases)
        EXPECT_EQ(SearchView::contentState(c.loading, c.filtered, c.query, c.noScreen, c.noTranscripts), c.state)
            << c.query << c.loading << c.filtered;
}

TEST_F(SearchViewTest, ResultsListHeadersGroupsAndLoadMore)
{
    addHits(3, 4);
    addTranscriptHit(1, 5);
    search("harbour");
    ASSERT_TRUE(view().screenshotsHeader());
    EXPECT_EQ(view().screenshotsHeader()->text(), QStringLiteral("Screenshots (12)"));
    EXPECT_EQ(view().resultRows().size(), 3u);
    EXPECT_EQ(view().resultRows()[0]->findChild<QWidget *>("countBadge")->findChild<QLabel *>()->text(),
              QStringLiteral("+3"));
    EXPECT_FALSE(view().loadMoreButton());
    EXPECT_EQ(view().transcriptsHeader()->text(), QStringLiteral("Transcripts (1)"));
    EXPECT_EQ(view().transcriptsHeader()->contentsMargins().top(), 8);
    EXPECT_EQ(view().summaryLabel()->text(), QStringLiteral("3 sessions (12 total), 1 transcript"));

    view().chooseResultFilter(ResultFilter::transcripts);
    QTest::qWait(20);
    EXPECT_FALSE(view().screenshotsHeader());
    EXPECT_EQ(view().transcriptsHeader()->contentsMargins().top(), 0);
    EXPECT_EQ(view().transcriptRows().size(), 1u);
    keepPicture(view().grab(), QStringLiteral("search-view-transcripts.png"));
}

TEST_F(SearchViewTest, LoadMoreRowRevealsTheNextGroupsWhenScrolledIntoView)
{
    addHits(25, 1);
    search("harbour");
    ASSERT_EQ(view().resultRows().size(), 20u);
    ASSERT_TRUE(view().loadMoreButton());
    EXPECT_FALSE(view().resultRows()[0]->findChild<QWidget *>("countBadge"));
    QScrollBar *bar = view().resultsArea()->verticalScrollBar();
    bar->setValue(bar->maximum());
    ASSERT_TRUE(processEventsUntil([&] { return view().resultRows().size() == 25u; }));
    EXPECT_FALSE(view().loadMoreButton());
}

TEST_F(SearchViewTest, AScreenHitIsMarkedPreviewedAndHandsTheWheelToTheList)
{
    addHits(3, 1);
    search("harbour");
    SearchResultRow *row = view().resultRows()[1];
    QTest::mouseClick(row, Qt::LeftButton);
    EXPECT_FALSE(view().timelineHasFocus());
    EXPECT_FALSE(view().keyboardView()->scrollEnabled);
    EXPECT_TRUE(row->isSelected());
    EXPECT_FALSE(view().resultRows()[0]->isSelected());
    ASSERT_TRUE(view().preview());
    EXPECT_EQ(view().preview()->result().id, row->resultId());
    EXPECT_EQ(view().preview()->result().searchKeywords, std::vector<std::string>{"harbour"});
    EXPECT_FALSE(view().previewPlaceholder()->isVisible());

    // A click on the right pane's empty part gives the wheel back to the timeline.
    QTest::mouseClick(view().rightPane(), Qt::LeftButton, {}, QPoint(5, view().rightPane()->height() / 2));
    EXPECT_TRUE(view().timelineHasFocus());
    EXPECT_TRUE(view().keyboardView()->scrollEnabled);
    EXPECT_TRUE(row->isSelected()); // other moves leave the mark
}

TEST_F(SearchViewTest, ArrowsAndWheelStepBySteps)
{
    view();
    ASSERT_TRUE(processEventsUntil([&] { return model().timelineFrames().size() == 30u; }));
    view().navigationState().setScrollMagnitude(10);
    QWidget *target = view().keyboardView();
    target->setFocus();
    QTest::keyClick(target, Qt::Key_Left);
    EXPECT_EQ(model().timelineIndex(), 10);
    QTest::keyClick(target, Qt::Key_Right);
    EXPECT_EQ(model().timelineIndex(), 0);
    view().keyboardView()->onScroll(0.8);
    EXPECT_EQ(model().timelineIndex(), 10);
    QTest::keyClick(target, Qt::Key_Up);
    EXPECT_EQ(view().navigationState().scrollMagnitude(), 100);
}

TEST_F(SearchViewTest, ATranscriptHitOpensItsRecordingAtTheOffset)
{
    EXPECT_TRUE(database.execute("INSERT INTO audioSegment (id, startTime, audioPath, duration, source, status, isMeeting) "
                     "VALUES (7, '2026-03-02T10:00:00Z', 'audio/a-mic.m4a', 300, 'meeting:mic', 'completed', 1)"));
    addTranscriptHit(7, 95.5);
    addTranscriptHit(99, 10); // its recording was deleted
    search("harbour");
    ASSERT_EQ(view().transcriptRows().size(), 2u);

    QTest::mouseClick(view().transcriptRows()[0], Qt::LeftButton);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].recording.id, 7);
    EXPECT_EQ(opened[0].recording.audioPath, (root.path() / "audio/a-mic.m4a").string());
    EXPECT_EQ(opened[0].recording.duration, 300.0);
    EXPECT_EQ(opened[0].seekTo, 95.5);
    EXPECT_FALSE(view().timelineHasFocus());

    QTest::mouseClick(view().transcriptRows()[1], Qt::LeftButton);
    EXPECT_EQ(opened.size(), 1u);
}

TEST_F(SearchViewTest, TheListNotificationsReloadTheLists)
{
    view();
    EXPECT_TRUE(model().starredMoments().empty());
    StarredMomentRecord starred;
    starred.id = 1;
    starred.timestamp = "2026-03-02T11:00:00Z";
    store.starred.push_back(starred);
    AudioSegmentRecord recording;
    recording.id = 2;
    recording.startTime = "2026-03-02T11:00:00Z";
    store.recordings.push_back(recording);

    NotificationCenter::shared().post("com.lumora.starredListChanged");
    EXPECT_EQ(model().starredMoments().size(), 1u);
    NotificationCenter::shared().post("com.lumora.meetingListChanged");
    EXPECT_EQ(model().meetings().size(), 1u);
}

// The Meetings tab on screen follows the store: a recording that starts while it
// shows appears without a press on the reload button, and the empty state goes.
TEST_F(SearchViewTest, TheShownMeetingsTabFollowsTheStore)
{
    DatabaseSearchStore stored(database);
    SearchView shown(SearchView::Services{stored, clock, timelineStore, loader, {}});
    shown.resize(1100, 700);
    shown.show();
    shown.chooseTab(ViewTab::meetings);
    ASSERT_TRUE(shown.meetingsList());
    const auto emptyStateShown = [&] {
        for (const QLabel *label : shown.findChildren<QLabel *>())
            if (label->text() == QLatin1String("No meetings yet") && label->isVisibleTo(&shown))
                return true;
        return false;
    };
    ASSERT_TRUE(processEventsUntil(emptyStateShown));

    // What the recorder does as a recording starts: the row, then the news.
    AudioSegmentRecord row;
    row.startTime = TimeFormatting::iso8601(clock.now() - std::chrono::minutes(5));
    row.audioPath = "audio/now-mic.m4a";
    row.isMeeting = true;
    database.insertAudioSegment(row);
    NotificationCenter::shared().post("com.lumora.meetingListChanged");
    ASSERT_TRUE(processEventsUntil([&] { return shown.meetingsList() && shown.meetingsList()->list()->rows().size() == 1u; }));
    EXPECT_FALSE(emptyStateShown());
}

TEST_F(SearchViewTest, ARecordingDeletedElsewhereLeavesTheTimelinesRuler)
{
    AudioSegmentRecord row;
    row.startTime = store.frames[10].createdAt;
    row.audioPath = "audio/gone-mic.m4a";
    row.isMeeting = true;
    const std::int64_t id = database.insertAudioSegment(row);
    view();
    ASSERT_TRUE(processEventsUntil([&] { return view().timeline() && !view().timeline()->audioSegments().empty(); }));

    // The review window deletes it and says so.
    database.deleteAudioSegment(id);
    NotificationCenter::shared().post("com.lumora.meetingListChanged");
    EXPECT_TRUE(view().timeline()->audioSegments().empty());
}

TEST_F(SearchViewTest, TabsReloadTheirListsAndSearchIsFoundAsLeft)
{
    addHits(2, 1);
    search("harbour");
    AudioSegmentRecord recording;
    recording.id = 3;
    recording.startTime = "2026-03-02T11:00:00Z";
    recording.status = "completed";
    store.recordings.push_back(recording);

    view().chooseTab(ViewTab::meetings);
    ASSERT_TRUE(view().meetingsList());
    ASSERT_TRUE(processEventsUntil([&] { return view().meetingsList()->list()->rows().size() == 1u; }));
    QTest::mouseClick(view().meetingsList()->list()->rows()[0], Qt::LeftButton);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_FALSE(opened[0].seekTo);
    EXPECT_FALSE(view().timelineHasFocus());

    view().chooseTab(ViewTab::starred);
    EXPECT_FALSE(view().meetingsList());
    ASSERT_TRUE(view().starredList());
    QTest::qWait(20);
    EXPECT_TRUE(view().starredList()->showsEmptyState());

    view().chooseTab(ViewTab::search);
    EXPECT_EQ(model().searchQuery(), "harbour");
    EXPECT_EQ(view().resultRows().size(), 2u);
}

TEST_F(SearchViewTest, AStarredMomentLoadsTheTimelineAroundItsTime)
{
    view();
    QTest::mouseClick(view().resultRows().empty() ? view().rightPane() : view().resultRows()[0], Qt::LeftButton);
    StarredMomentRecord unreadable;
    unreadable.timestamp = "2026-03-02T11:59:00.5Z";
    unreadable.frameId = 3;
    const int index = model().timelineIndex();
    view().showStarredMoment(unreadable);
    EXPECT_TRUE(view().timelineHasFocus());
    EXPECT_EQ(model().timelineIndex(), index);

    StarredMomentRecord moment;
    moment.timestamp = store.frames[9].createdAt;
    moment.frameId = store.frames[9].id;
    view().showStarredMoment(moment);
    ASSERT_TRUE(model().selectedFrame());
    EXPECT_EQ(model().selectedFrame()->id, store.frames[9].id);
}

TEST_F(SearchViewTest, TheToolbarButtonRemovesAndRemakesTheStrip)
{
    QAction *toggle = view().findChild<QAction *>("toggleTimeline");
    ASSERT_TRUE(toggle);
    EXPECT_EQ(toggle->toolTip(), QStringLiteral("Toggle Timeline"));
    ASSERT_TRUE(view().timeline());
    EXPECT_EQ(view().timeline()->frames().size(), model().timelineFrames().size());
    toggle->trigger();
    EXPECT_FALSE(view().timeline());
    toggle->trigger();
    ASSERT_TRUE(view().timeline());
    EXPECT_EQ(view().timeline()->frames().size(), model().timelineFrames().size());
    EXPECT_TRUE(view().showTimeline());
}

TEST_F(SearchViewTest, TheDatePopoverOpensAtTheSelectedFramesTimeAndClosesWithTheFlag)
{
    view();
    view().setShowDatePicker(true);
    ASSERT_TRUE(view().datePopover());
    EXPECT_TRUE(view().datePopover()->isVisible());
    EXPECT_TRUE(view().controlsBar()->showDatePicker());
    view().datePopover()->hide(); // a click outside
    ASSERT_TRUE(processEventsUntil([&] { return !view().showDatePicker(); }));
    EXPECT_FALSE(view().datePopover());
}

TEST(SearchViewFrames, TimelineItemsBecomeStripFrames)
{
    SearchResultItem item;
    item.id = 5;
    item.createdAt = "2026-03-02T11:00:00Z";
    item.imagePath = "x.jpg";
    item.windowTitle = "T";
    item.chunkId = 8;
    item.frameIndex = 3;
    item.snippet = "s";
    const FrameRecord frame = SearchView::frameRecord(item);
    EXPECT_EQ(frame.id, 5);
    EXPECT_EQ(frame.createdAt, item.createdAt);
    EXPECT_EQ(frame.ocrStatus, "done");
    EXPECT_EQ(frame.width, 0);
    EXPECT_FALSE(frame.bundleId);
    EXPECT_EQ(frame.chunkId, 8);
    EXPECT_EQ(frame.frameIndex, 3);
    EXPECT_EQ(frame.windowTitle, "T");
}

} // namespace

namespace {

TEST_F(SearchViewTest, TheFrameAlreadyShownGetsItsOutlinesWhenReachedThroughAHit)
{
    // The newest frame is shown from the start, without search words.
    const FrameRecord newest = store.frames.back();
    ASSERT_TRUE(view().preview());
    ASSERT_EQ(view().preview()->result().id, newest.id);
    EXPECT_TRUE(view().preview()->result().searchKeywords.empty());

    SearchResult hit;
    hit.frameId = newest.id;
    hit.createdAt = newest.createdAt;
    hit.imagePath = newest.imagePath;
    store.frameHits.push_back(hit);
    search("harbour");
    QTest::mouseClick(view().resultRows()[0], Qt::LeftButton);
    ASSERT_TRUE(view().preview());
    EXPECT_EQ(view().preview()->result().id, newest.id);
    EXPECT_EQ(view().preview()->result().searchKeywords, std::vector<std::string>{"harbour"});
}

// The search window as it opens at its default sizes on a 1440 x 900 and on a
// 1920 x 1080 desktop and at its minimum size, with results, a previewed hit,
// the timeline and the open date-time picker, on a desktop without an icon
// theme of its own; each tab at the largest and the smallest size.
TEST_F(SearchViewTest, AtItsDefaultAndMinimumSizesNothingIsCutOffAndEverySymbolShows)
{
    LayoutChecks::useNoDesktopIconTheme();
    // Three hits five seconds apart, and no other frames: the strip's row is
    // shorter than the window.
    store.frames.clear();
    addHits(1, 3);
    addTranscriptHit(7, 95.5);
    // The picker reads the days and hours that hold frames from the store.
    for (const SearchResult &hit : store.frameHits)
        EXPECT_TRUE(database.execute("INSERT INTO frame (createdAt, imagePath, width, height, ocrStatus) VALUES ('" + hit.createdAt +
                         "', '" + hit.imagePath + "', 0, 0, 'done')"));
    view().move(0, 0);
    // The window's minimum follows its content (the navigation bar takes a
    // second row when narrow): resized until it holds.
    const auto toMinimum = [&] {
        for (int round = 0; round < 3 && view().size() != SearchWindow::minimumSizeFor(view()); ++round) {
            view().resize(SearchWindow::minimumSizeFor(view()));
            QTest::qWait(20);
        }
    };
    const QSize smallest; // the window's minimum
    for (const QSize size : {QSize(1152, 700), QSize(1536, 864), smallest}) {
        SCOPED_TRACE(size.width());
        view().resize(size.isValid() ? size : view().size());
        view().clearButton()->click();
        search("harbour");
        ASSERT_FALSE(view().resultRows().empty());
        QTest::mouseClick(view().resultRows()[0], Qt::LeftButton);
        ASSERT_TRUE(processEventsUntil([&] { return view().timeline() && view().timeline()->selectedFrame(); }));
        QTest::qWait(50);
        if (size == smallest)
            toMinimum();

        for (const std::string &problem : LayoutChecks::textProblems(&view(), QStringLiteral("search")))
            ADD_FAILURE() << problem;
        const std::vector<std::string> iconButtons = {
            "refreshButton", "clearButton", "appMenu", "resultFilterMenu", "stepDownButton", "stepUpButton",
            "latestButton", "dateButton", "fitButton", "zoomOutButton", "zoomInButton", "previousButton", "nextButton"};
        for (const std::string &problem : LayoutChecks::blankSymbols(&view(), iconButtons))
            ADD_FAILURE() << problem;
        const auto *toolbar = view().findChild<QToolBar *>("toolbar");
        ASSERT_TRUE(toolbar);
        EXPECT_TRUE(LayoutChecks::drawsSomething(toolbar->actions().constFirst()->icon().pixmap(16, 16)));
        EXPECT_EQ(view().sortPicker()->currentText(), QStringLiteral("Most Recent"));

        // The red marker stands over the selected cell.
        TimelineView *strip = view().timeline();
        const std::int64_t selected = strip->selectedFrame()->id;
        ASSERT_TRUE(strip->cells().count(selected));
        const TimelineFrameView *cell = strip->cells().at(selected);
        const double cellCentre =
            cell->mapToGlobal(QPointF(cell->width() / 2.0, 0)).x() - strip->ruler()->mapToGlobal(QPointF(0, 0)).x();
        EXPECT_NEAR(strip->ruler()->markerPosition(), cellCentre, 1.0);
        // Footer and thumbnails do not overlap: the row ends above the frame count.
        const QWidget *count = strip->findChild<QLabel *>("frameCount");
        EXPECT_GE(count->mapTo(strip, QPoint(0, 0)).y(),
                  cell->mapTo(strip, QPoint(0, TimelineFrameView::cellHeight)).y());
        savePicture(view(), "search-window-" + std::to_string(view().width()));
    }

    // The other tabs' empty states and day filters show their symbols, at the
    // largest size and at the minimum.
    for (const QSize size : {QSize(1536, 864), smallest}) {
        for (const auto &[tab, symbol] : {std::pair{"tabMeetings", "waveform"}, std::pair{"tabStarred", "star"}}) {
            SCOPED_TRACE(std::string(tab) + " at " + std::to_string(size.width()));
            view().findChild<QToolButton *>(tab)->click();
            view().resize(size.isValid() ? size : view().size());
            QTest::qWait(20);
            if (size == smallest)
                toMinimum();
            bool shown = false;
            for (const QLabel *label : view().findChildren<QLabel *>(symbol))
                shown = shown || (label->isVisibleTo(&view()) && LayoutChecks::drawsSomething(label->pixmap()));
            EXPECT_TRUE(shown);
            for (const std::string &problem : LayoutChecks::blankSymbols(&view(), {}))
                ADD_FAILURE() << problem;
            for (const std::string &problem : LayoutChecks::textProblems(&view(), QString::fromLatin1(tab)))
                ADD_FAILURE() << problem;
        }
    }
    view().findChild<QToolButton *>("tabSearch")->click();

    // Without the timeline the window may be lower still.
    view().setShowTimeline(false);
    toMinimum();
    for (const std::string &problem : LayoutChecks::textProblems(&view(), QStringLiteral("search-without-timeline")))
        ADD_FAILURE() << problem;
    view().setShowTimeline(true);

    // The picker opens with a border beside its button, on the screen (the
    // test screen is 800 x 600: the window stands so that the button is on it).
    view().resize(1152, 700);
    view().move(-400, 0);
    QTest::qWait(20);
    view().setShowDatePicker(true);
    QWidget *popover = view().datePopover();
    ASSERT_TRUE(popover);
    auto *picker = popover->findChild<DateTimePickerView *>();
    ASSERT_TRUE(picker);
    QSignalSpy loaded(picker, &DateTimePickerView::datesLoaded);
    ASSERT_TRUE(loaded.wait(2000));
    QTest::qWait(20);
    const QRect screen = view().screen()->availableGeometry();
    EXPECT_TRUE(screen.contains(popover->frameGeometry())) << popover->x() << "," << popover->y();
    const QWidget *button = view().controlsBar()->dateButton();
    const QRect anchor(button->mapToGlobal(QPoint(0, 0)), button->size());
    EXPECT_LE(std::abs(popover->geometry().bottom() + 1 + 4 - anchor.top()), 1);
    EXPECT_GE(popover->geometry().right(), anchor.center().x());
    EXPECT_LE(popover->geometry().left(), anchor.center().x());
    EXPECT_EQ(popover->layout()->contentsMargins(), QMargins(1, 1, 1, 1)); // the border
    for (const std::string &problem : LayoutChecks::cutOff(popover))
        ADD_FAILURE() << problem;
    for (const std::string &problem : LayoutChecks::blankSymbols(popover, {"previousMonthButton", "nextMonthButton", "jumpButton"}))
        ADD_FAILURE() << problem;
    // The hour of the selected frame, which holds frames, is in view.
    const auto *hourList = popover->findChild<QScrollArea *>("hourList");
    ASSERT_TRUE(hourList);
    const QDateTime shown = QDateTime::fromString(QString::fromStdString(view().timeline()->selectedFrame()->createdAt),
                                                  Qt::ISODate).toLocalTime();
    const auto *hour = popover->findChild<QPushButton *>(QStringLiteral("hour-%1").arg(shown.time().hour()));
    ASSERT_TRUE(hour);
    EXPECT_TRUE(hour->isEnabled());
    const QRect inViewport(hour->mapTo(hourList->viewport(), QPoint(0, 0)), hour->size());
    EXPECT_TRUE(hourList->viewport()->rect().contains(inViewport));
    keepPicture(popover->grab(), QStringLiteral("search-window-date-picker.png"));
}

} // namespace
