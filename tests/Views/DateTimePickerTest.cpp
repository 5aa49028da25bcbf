#include "FramePreviewTestFixture.h"

#include "Platform/Core/DateFormatting.h"
#include "Views/SearchDateTimePicker.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <new>

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using TimePoint = DateTimePickerView::TimePoint;

// Local (Berlin) wall-clock time: winter +1, summer +2 from 2025-03-30 03:00.
TimePoint berlin(int year, int month, int day, int hour, int minute = 0)
{
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&parts));
}

class DateTimePickerTest : public StoredFramesFixture
{
protected:
    // The present: 2025-03-30 15:00 local, the day the clocks went forward.
    DateTimePickerTest() : clock(berlin(2025, 3, 30, 15)) {}

    void frameAt(TimePoint time)
    {
        EXPECT_TRUE(database.execute("INSERT INTO frame (createdAt, imagePath, width, height, ocrStatus) VALUES ('" +
                         TimeFormatting::iso8601(time) + "', 'x.jpg', 0, 0, 'done')"));
    }

    std::unique_ptr<DateTimePickerView> picker(TimePoint initial)
    {
        auto view = std::make_unique<DateTimePickerView>(
            initial, [this] { calls.push_back("dismiss"); },
            [this](const FrameRecord &frame) { calls.push_back("frame " + frame.createdAt); },
            [this](TimePoint date) { calls.push_back("date " + TimeFormatting::iso8601(date)); }, timelineStore,
            clock);
        view->show();
        EXPECT_TRUE(waitFor([&] { return !view->isLoadingDates(); }));
        return view;
    }

    QAbstractButton *button(DateTimePickerView &view, const QString &name)
    {
        return view.findChild<QAbstractButton *>(name);
    }

    ManualClock clock;
    std::vector<std::string> calls;
};

TEST_F(DateTimePickerTest, MonthGridsStartOnSundayWithBlanks)
{
    struct Case
    {
        TimePoint month;
        std::size_t blanks;
        std::size_t days;
        std::size_t rows;
    };
    const Case cases[] = {
        {berlin(2025, 6, 15, 12), 0, 30, 5},  // begins on a Sunday
        {berlin(2025, 11, 15, 12), 6, 30, 6}, // 30 days from a Saturday
        {berlin(2025, 8, 15, 12), 5, 31, 6},  // 31 days from a Friday
        {berlin(2026, 2, 15, 12), 0, 28, 4},  // common February from a Sunday
        {berlin(2025, 3, 15, 12), 6, 31, 6},  // holds the daylight-saving day
    };
    for (const Case &testCase : cases) {
        DateTimePickerView view(testCase.month, {}, {}, {}, timelineStore, clock);
        const auto cells = view.daysInMonth();
        const auto blanks = std::size_t(std::count(cells.begin(), cells.end(), std::nullopt));
        EXPECT_EQ(blanks, testCase.blanks);
        EXPECT_EQ(cells.size() - blanks, testCase.days);
        EXPECT_EQ((cells.size() + 6) / 7, testCase.rows);
        ASSERT_TRUE(cells[blanks]);
        EXPECT_EQ(*cells[blanks], berlin(DateFormatting::localDay(testCase.month).year,
                                         DateFormatting::localDay(testCase.month).month, 1, 0));
        EXPECT_EQ(DateFormatting::localDay(*cells.back()).day, int(testCase.days));
    }
}

TEST_F(DateTimePickerTest, DaysWithFramesUpToTodayAreTheOnlyChoices)
{
    frameAt(berlin(2025, 3, 28, 10));
    frameAt(berlin(2025, 3, 31, 10)); // tomorrow: a clock that ran ahead
    auto view = picker(berlin(2025, 3, 28, 10, 17));

    EXPECT_EQ(view->datesWithData(), (std::set<std::string>{"2025-03-28", "2025-03-31"}));
    EXPECT_TRUE(button(*view, "day-28")->isEnabled());
    EXPECT_FALSE(button(*view, "day-30")->isEnabled()); // today without frames
    EXPECT_FALSE(button(*view, "day-31")->isEnabled()); // later, even with frames
    EXPECT_EQ(view->dayColor(berlin(2025, 3, 28, 0), true), DateTimePickerView::DayColor::selected);
    EXPECT_EQ(view->dayColor(berlin(2025, 3, 30, 0), false), DateTimePickerView::DayColor::faint);
    EXPECT_EQ(view->dayColor(berlin(2025, 3, 30, 0), true), DateTimePickerView::DayColor::today);
    EXPECT_EQ(view->dayColor(berlin(2025, 3, 31, 0), true), DateTimePickerView::DayColor::faint);
    EXPECT_EQ(view->dayColor(berlin(2025, 3, 27, 0), true), DateTimePickerView::DayColor::primary);

    // The present month has no next; the previous months never end.
    EXPECT_FALSE(button(*view, "nextMonthButton")->isEnabled());
    for (int i = 0; i < 30; ++i)
        view->changeMonth(-1);
    EXPECT_TRUE(button(*view, "previousMonthButton")->isEnabled());
    EXPECT_EQ(view->findChild<QLabel *>("monthLabel")->text(), "September 2022");
    EXPECT_TRUE(button(*view, "nextMonthButton")->isEnabled());
    EXPECT_EQ(view->selectedHour(), 10);
    savePicture(*view, "DateTimePicker-september");
}

TEST_F(DateTimePickerTest, TheSkippedHourOfTheDaylightSavingDayHoldsNothing)
{
    frameAt(berlin(2025, 3, 30, 1, 30));
    frameAt(berlin(2025, 3, 30, 3, 30));
    auto view = picker(berlin(2025, 3, 30, 1, 45));
    EXPECT_EQ(view->hoursWithData(), (std::set<int>{1, 3}));
    EXPECT_TRUE(button(*view, "hour-1")->isEnabled());
    EXPECT_FALSE(button(*view, "hour-2")->isEnabled());
    EXPECT_TRUE(button(*view, "hour-3")->isEnabled());
    EXPECT_EQ(button(*view, "hour-0")->text(), "12 AM");
    EXPECT_EQ(DateTimePickerView::formatHour(9), "9 AM");
    EXPECT_EQ(DateTimePickerView::formatHour(13), "1 PM");
    savePicture(*view, "DateTimePicker-dst-day");

    QTest::mouseClick(button(*view, "hour-3"), Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return view->selectedHour() == 3; }));
    EXPECT_EQ(view->selectedDate(), berlin(2025, 3, 30, 3));
    view->applySelection();
    EXPECT_EQ(calls, (std::vector<std::string>{"frame 2025-03-30T01:30:00Z", "dismiss"}));
}

TEST_F(DateTimePickerTest, ChoosingADayKeepsOrMovesTheHour)
{
    frameAt(berlin(2025, 3, 20, 9, 10));
    frameAt(berlin(2025, 3, 20, 14, 5));
    frameAt(berlin(2025, 3, 21, 7, 0));
    auto view = picker(berlin(2025, 3, 25, 14, 42)); // its own day holds nothing
    EXPECT_EQ(view->jumpButtonText(), "Jump to Mar 25 2:42 PM");

    view->selectDay(berlin(2025, 3, 20, 0)); // has 14: the hour stays
    EXPECT_EQ(view->selectedHour(), 14);
    EXPECT_EQ(view->jumpButtonText(), "Jump to Mar 20 2:00 PM");

    view->selectDay(berlin(2025, 3, 21, 0)); // no 14: its earliest hour
    EXPECT_EQ(view->selectedHour(), 7);
    EXPECT_EQ(view->jumpButtonText(), "Jump to Mar 21 7:00 AM");
    EXPECT_EQ(view->displayedMonth(), berlin(2025, 3, 25, 14, 42));
}

TEST_F(DateTimePickerTest, AnHourWithoutFramesJumpsToTheChosenMoment)
{
    frameAt(berlin(2025, 3, 25, 9, 0));
    auto view = picker(berlin(2025, 3, 25, 14, 42));
    EXPECT_FALSE(button(*view, "hour-14")->isEnabled()); // highlighted but disabled
    QTest::mouseClick(button(*view, "jumpButton"), Qt::LeftButton);
    EXPECT_EQ(calls, (std::vector<std::string>{"date 2025-03-25T13:42:00Z", "dismiss"}));

    // The jump goes to the first frame of the whole hour, before the minutes shown.
    calls.clear();
    frameAt(berlin(2025, 3, 25, 14, 3));
    frameAt(berlin(2025, 3, 25, 14, 50));
    view->applySelection();
    EXPECT_EQ(calls, (std::vector<std::string>{"frame 2025-03-25T13:03:00Z", "dismiss"}));
}

TEST_F(DateTimePickerTest, AnEmptyStoreDisablesEverything)
{
    auto view = picker(berlin(2025, 3, 30, 12, 0));
    for (int day = 1; day <= 31; ++day)
        EXPECT_FALSE(button(*view, QString("day-%1").arg(day))->isEnabled());
    for (int hour = 0; hour < 24; ++hour)
        EXPECT_FALSE(button(*view, QString("hour-%1").arg(hour))->isEnabled());
    view->applySelection();
    EXPECT_EQ(calls, (std::vector<std::string>{"date 2025-03-30T10:00:00Z", "dismiss"}));
}

// The fixture's store, out of memory while it lists the days with frames.
class StoreOutOfMemory : public DatabaseTimelineStore
{
public:
    using DatabaseTimelineStore::DatabaseTimelineStore;
    std::set<std::string> getDatesWithFrames() override { throw std::bad_alloc(); }
};

// A store that fails leaves the calendar without marks, its loading over and
// the failure said, and never ends the program. Runs in a process of its own,
// which a failure that escaped the load's thread would end.
TEST_F(DateTimePickerTest, AStoreThatFailsLeavesTheCalendarWithoutMarks)
{
    runInOwnProcess([&] {
        frameAt(berlin(2025, 3, 28, 10));
        LoggedLines logged;
        StoreOutOfMemory failing(database);
        DateTimePickerView view(berlin(2025, 3, 28, 10), {}, {}, {}, failing, clock);
        view.show();
        ASSERT_TRUE(waitFor([&] { return !view.isLoadingDates(); }));
        EXPECT_TRUE(view.datesWithData().empty());
        EXPECT_FALSE(button(view, "day-28")->isEnabled());
        EXPECT_EQ(logged.linesStartingWith("DateTimePicker:"),
                  std::vector<std::string>{
                      "DateTimePicker: a task failed: it needed more memory than the process could have"});
    }, ProcessEnd::withoutStaticDestructors);
}

TEST_F(DateTimePickerTest, AClosedPickerDropsALateLoad)
{
    auto view = std::make_unique<DateTimePickerView>(clock.now(), nullptr, nullptr, nullptr, timelineStore, clock);
    view->show();
    view.reset();
    QTest::qWait(100); // the answer arrives for a picker that no longer exists
    SUCCEED();
}

} // namespace
