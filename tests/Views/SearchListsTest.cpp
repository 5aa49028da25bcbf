#include "InMemorySearchStore.h"

#include "Platform/Core/DateFormatting.h"
#include "Support/KeptPicture.h"
#include "Views/PopoverStyle.h"
#include "Views/SearchListParts.h"
#include "Views/SearchMeetingsList.h"
#include "Views/SearchStarredList.h"

#include <QApplication>
#include <QDateEdit>
#include <QEnterEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace {

using Clock = std::chrono::system_clock;

TEST(MeetingRow, DurationTexts)
{
    const std::pair<double, const char *> cases[] = {
        {0, "0s"}, {59.9, "59s"}, {60, "1m 0s"}, {3725, "62m 5s"}, {7200.4, "120m 0s"}};
    for (const auto &[seconds, text] : cases)
        EXPECT_EQ(MeetingRow::formatDuration(seconds), text) << seconds;
}

TEST(MeetingRow, CapitalisationStatusColourAndUnreadableStart)
{
    EXPECT_EQ(MeetingRow::capitalized("meeting:both:headphones"), "Meeting:both:headphones");
    EXPECT_EQ(MeetingRow::capitalized("imported FILE two"), "Imported File Two");
    EXPECT_EQ(MeetingRow::statusColor("completed"), PopoverStyle::green());
    EXPECT_EQ(MeetingRow::statusColor("recording"), PopoverStyle::orange());
    EXPECT_EQ(MeetingRow::statusColor("Completed"), PopoverStyle::orange());
    EXPECT_EQ(MeetingRow::formatDate("2026-03-02T10:00:00.500Z"), "2026-03-02T10:00:00.500Z");
    EXPECT_EQ(MeetingRow::formatDate("2026-03-02T10:05:00Z"), "Mar 2, 2026 at 11:05 AM");
}

AudioSegmentRecord recording(std::int64_t id, std::optional<double> duration = std::nullopt)
{
    AudioSegmentRecord record;
    record.id = id;
    record.startTime = "2026-03-02T10:05:00Z";
    record.duration = duration;
    record.source = "meeting:mic";
    record.status = "failed";
    return record;
}

// A list on screen with what it reports.
struct MeetingsHarness
{
    std::vector<AudioSegmentRecord> selected;
    int loadMoreCalls = 0;
    std::vector<std::optional<Clock::time_point>> filterWrites;
    MeetingsListView view{[this](const AudioSegmentRecord &r) { selected.push_back(r); },
                          [this] { ++loadMoreCalls; },
                          [this](std::optional<Clock::time_point> d) { filterWrites.push_back(d); }};
    MeetingsHarness()
    {
        view.resize(380, 500);
        view.show();
    }
};

TEST(MeetingsList, EmptyStatesAndTheDayFilterButtons)
{
    MeetingsHarness h;
    DayFilterHeader &header = *h.view.header();
    EXPECT_TRUE(h.view.showsEmptyState());
    EXPECT_EQ(h.view.emptyState()->title(), QStringLiteral("No meetings yet"));
    EXPECT_EQ(h.view.emptyState()->subtitle(), QStringLiteral("Record audio to see meetings here"));
    EXPECT_FALSE(header.clearButton()->isVisible());
    EXPECT_TRUE(header.showDayButton()->isEnabled()); // no filter: enabled, even on today
    EXPECT_EQ(header.dateField()->maximumDate(), QDate::currentDate());

    QTest::mouseClick(header.showDayButton(), Qt::LeftButton);
    ASSERT_EQ(h.filterWrites.size(), 1u);
    ASSERT_TRUE(h.filterWrites[0]);
    EXPECT_EQ(DateFormatting::localDay(*h.filterWrites[0]), DateFormatting::localDay(Clock::now()));

    // The model answers with the day and no recordings.
    h.view.setContent({}, true, Clock::now() - std::chrono::minutes(1));
    EXPECT_EQ(h.view.emptyState()->title(), QStringLiteral("No meetings on this day"));
    EXPECT_EQ(h.view.emptyState()->subtitle(), QStringLiteral("Pick another date or show all meetings"));
    EXPECT_TRUE(header.clearButton()->isVisible());
    EXPECT_EQ(header.clearButton()->text(), QStringLiteral("All Meetings"));
    EXPECT_FALSE(header.showDayButton()->isEnabled()); // the field shows the filtered day
    header.dateField()->setDate(QDate::currentDate().addDays(-3));
    EXPECT_TRUE(header.showDayButton()->isEnabled());
    header.dateField()->setDate(QDate::currentDate().addDays(5));
    EXPECT_EQ(header.dateField()->date(), QDate::currentDate()); // no day after today

    QTest::mouseClick(header.clearButton(), Qt::LeftButton);
    ASSERT_EQ(h.filterWrites.size(), 2u);
    EXPECT_FALSE(h.filterWrites[1]);
}

TEST(MeetingsList, RowsLoadMoreOnlyWithoutFilterAndAClickAnywhereSelects)
{
    MeetingsHarness h;
    std::vector<AudioSegmentRecord> page;
    for (int i = 1; i <= 3; ++i)
        page.push_back(recording(i, i == 1 ? std::optional<double>(59.9) : std::nullopt));
    h.view.setContent(page, true, std::nullopt);
    EXPECT_FALSE(h.view.showsEmptyState());
    ASSERT_EQ(h.view.list()->rows().size(), 3u);
    EXPECT_TRUE(h.view.list()->showsLoadingRow());
    // The indicator is in view of a short list: it asks once.
    ASSERT_TRUE(processEventsUntil([&] { return h.loadMoreCalls == 1; }));
    QTest::qWait(20);
    EXPECT_EQ(h.loadMoreCalls, 1);

    auto *first = static_cast<MeetingRow *>(h.view.list()->rows()[0]);
    EXPECT_EQ(first->findChild<QLabel *>("duration")->text(), QStringLiteral("59s"));
    EXPECT_EQ(first->findChild<QLabel *>("status")->text(), QStringLiteral("Failed"));
    EXPECT_FALSE(h.view.list()->rows()[1]->findChild<QWidget *>("durationBadge"));
    // A click in the row's empty right-hand part.
    QTest::mouseClick(first, Qt::LeftButton, {}, QPoint(first->width() - 5, first->height() - 5));
    ASSERT_EQ(h.selected.size(), 1u);
    EXPECT_EQ(h.selected[0].id, 1);
    keepPicture(h.view.grab(), QStringLiteral("meetings-list.png"));

    h.view.setContent(page, true, Clock::now());
    EXPECT_FALSE(h.view.list()->showsLoadingRow());
}

TEST(MeetingsList, TheLoadingRowAsksAgainEachTimeItScrollsIntoView)
{
    MeetingsHarness h;
    std::vector<AudioSegmentRecord> page;
    for (int i = 1; i <= 50; ++i)
        page.push_back(recording(i));
    h.view.setContent(page, true, std::nullopt);
    QTest::qWait(30);
    EXPECT_EQ(h.loadMoreCalls, 0); // far below the visible part
    QScrollBar *bar = h.view.list()->verticalScrollBar();
    bar->setValue(bar->maximum());
    ASSERT_TRUE(processEventsUntil([&] { return h.loadMoreCalls == 1; }));
    bar->setValue(0);
    QTest::qWait(20);
    bar->setValue(bar->maximum());
    ASSERT_TRUE(processEventsUntil([&] { return h.loadMoreCalls == 2; }));
    // The last page came back empty: the indicator goes.
    h.view.setContent(page, false, std::nullopt);
    EXPECT_FALSE(h.view.list()->loadingRow()->isVisible());
}

StarredMomentRecord moment(std::int64_t id, std::optional<std::string> app, std::optional<std::string> title)
{
    StarredMomentRecord record;
    record.id = id;
    record.timestamp = "2026-03-02T10:05:00Z";
    record.appName = std::move(app);
    record.windowTitle = std::move(title);
    return record;
}

struct StarredHarness
{
    std::vector<std::int64_t> selected;
    std::vector<std::int64_t> deleted;
    int loadMoreCalls = 0;
    StarredListView view{[this](const StarredMomentRecord &m) { selected.push_back(m.id); },
                         [this](const StarredMomentRecord &m) { deleted.push_back(m.id); },
                         [this] { ++loadMoreCalls; }, [](std::optional<Clock::time_point>) {}};
    StarredHarness()
    {
        view.resize(380, 500);
        view.show();
    }
};

TEST(StarredList, EmptyStatesInBothFilterStates)
{
    StarredHarness h;
    EXPECT_EQ(h.view.emptyState()->title(), QStringLiteral("No starred moments yet"));
    EXPECT_EQ(h.view.emptyState()->subtitle(),
              QStringLiteral("Use \u201CStar this Moment\u201D from the menu bar (Ctrl+Alt+S)"));
    EXPECT_FALSE(h.view.header()->clearButton()->isVisible());
    h.view.setContent({}, true, Clock::now());
    EXPECT_EQ(h.view.emptyState()->title(), QStringLiteral("Nothing starred on this day"));
    EXPECT_EQ(h.view.emptyState()->subtitle(), QStringLiteral("Pick another date or show all starred"));
    EXPECT_EQ(h.view.header()->clearButton()->text(), QStringLiteral("All Starred"));
    EXPECT_TRUE(h.view.header()->clearButton()->isVisible());
    EXPECT_FALSE(h.view.list()->showsLoadingRow());
}

TEST(StarredList, HoverShowsTheTrashWhichDeletesWithoutSelecting)
{
    StarredHarness h;
    h.view.setContent({moment(4, "Editor", "<b>notes</b>"), moment(5, std::nullopt, "")}, false, std::nullopt);
    auto *row = static_cast<StarredRow *>(h.view.list()->rows()[0]);
    auto *other = static_cast<StarredRow *>(h.view.list()->rows()[1]);
    EXPECT_EQ(row->findChild<QLabel *>("windowTitle")->text(), QStringLiteral("<b>notes</b>"));
    EXPECT_EQ(row->findChild<QLabel *>("windowTitle")->textFormat(), Qt::PlainText);
    EXPECT_FALSE(other->findChild<QLabel *>("appName"));
    EXPECT_FALSE(other->findChild<QLabel *>("windowTitle"));

    EXPECT_FALSE(row->deleteButton()->isVisible());
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(row, &enter);
    ASSERT_TRUE(row->deleteButton()->isVisible());
    EXPECT_EQ(row->deleteButton()->toolTip(), QStringLiteral("Remove this starred moment"));
    QTest::mouseClick(row->deleteButton(), Qt::LeftButton);
    EXPECT_EQ(h.deleted, std::vector<std::int64_t>{4});
    EXPECT_TRUE(h.selected.empty());
    keepPicture(h.view.grab(), QStringLiteral("starred-list.png"));

    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(row, &leave);
    EXPECT_FALSE(row->deleteButton()->isVisible());
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(row->width() / 2, row->height() - 3));
    EXPECT_EQ(h.selected, std::vector<std::int64_t>{4});
}

TEST(StarredRow, UnreadableTimestampsAreShownAsStored)
{
    EXPECT_EQ(StarredRow::formatDate("2026-03-02T10:05:00.250Z"), "2026-03-02T10:05:00.250Z");
    EXPECT_EQ(StarredRow::formatDate("2026-03-02T10:05:00Z"), "Mar 2, 2026 at 11:05 AM");
}

} // namespace
