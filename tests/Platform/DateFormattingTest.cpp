#include "Platform/Core/DateFormatting.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <unicode/locid.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono;
using DateFormatting::TimePoint;

TimePoint utc(int year, unsigned month, unsigned day, int hour = 0, int minute = 0, int second = 0)
{
    return sys_days(year_month_day(std::chrono::year(year), std::chrono::month(month), std::chrono::day(day))) +
           hours(hour) + minutes(minute) + seconds(second);
}

class DateFormattingTest : public ::testing::Test
{
protected:
    ScopedEnvironment timeZone{"TZ", "America/New_York"};

    void SetUp() override
    {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale("en_US"), status);
    }
};

TEST_F(DateFormattingTest, DaysLastFromLocalMidnightToTheNextAcrossClockChanges)
{
    const struct
    {
        TimePoint inside;
        TimePoint start;
        TimePoint next;
    } cases[] = {
        {utc(2025, 3, 7, 20), utc(2025, 3, 7, 5), utc(2025, 3, 8, 5)},   // an ordinary day
        {utc(2025, 3, 9, 12), utc(2025, 3, 9, 5), utc(2025, 3, 10, 4)},  // 23 hours: the clocks skip 2:00
        {utc(2025, 11, 2, 12), utc(2025, 11, 2, 4), utc(2025, 11, 3, 5)}, // 25 hours: 1:00 comes twice
    };
    for (const auto &c : cases) {
        const auto bounds = DateFormatting::dayBounds(c.inside);
        ASSERT_TRUE(bounds);
        EXPECT_EQ(bounds->first, c.start);
        EXPECT_EQ(bounds->second, c.next);
    }
}

TEST_F(DateFormattingTest, HoursInAGapMoveForwardAndRepeatedHoursTakeTheFirst)
{
    EXPECT_EQ(DateFormatting::startOfHour(utc(2025, 3, 9, 16), 2), utc(2025, 3, 9, 7));   // read as 3:00 EDT
    EXPECT_EQ(DateFormatting::startOfHour(utc(2025, 3, 9, 16), 3), utc(2025, 3, 9, 7));
    EXPECT_EQ(DateFormatting::startOfHour(utc(2025, 11, 2, 16), 1), utc(2025, 11, 2, 5)); // 1:00 EDT
    EXPECT_EQ(DateFormatting::startOfHour(utc(2025, 11, 2, 16), 2), utc(2025, 11, 2, 7));
    EXPECT_FALSE(DateFormatting::startOfHour(utc(2025, 11, 2, 16), 24));
    EXPECT_FALSE(DateFormatting::startOfHour(utc(2025, 11, 2, 16), -1));
    EXPECT_EQ(DateFormatting::hourOfDay(utc(2025, 11, 2, 6, 30)), 1); // the second 1:30
}

TEST_F(DateFormattingTest, LocalReadingsAndFixedTexts)
{
    const DateFormatting::LocalDateTime local = DateFormatting::localDateTime(utc(2025, 1, 1, 4, 59, 58) + milliseconds(999));
    EXPECT_EQ(local.date, (DateFormatting::LocalDay{2024, 12, 31}));
    EXPECT_EQ(local.hour, 23);
    EXPECT_EQ(local.minute, 59);
    EXPECT_EQ(local.second, 58);

    EXPECT_EQ(DateFormatting::utcDescription(utc(2025, 3, 7, 13, 5, 30) + milliseconds(900)), "2025-03-07 13:05:30 +0000");
    EXPECT_EQ(DateFormatting::formatHour(15, "h a"), "3 PM");
    EXPECT_EQ(DateFormatting::formatTimeOfDay(utc(2025, 3, 7, 20, 13), "en_US"), "3:13 PM");
    EXPECT_EQ(DateFormatting::formatTimeOfDay(utc(2025, 3, 7, 20, 13), "de_DE"), "15:13");
}

TEST_F(DateFormattingTest, MonthGridStartsOnTheWeekdayOfTheFirst)
{
    const auto march = DateFormatting::monthDays(utc(2025, 3, 20, 15));
    ASSERT_TRUE(march);
    EXPECT_EQ(march->firstWeekday, 7); // 1 March 2025 was a Saturday
    ASSERT_EQ(march->days.size(), 31u);
    EXPECT_EQ(march->days.front(), utc(2025, 3, 1, 5));
    EXPECT_EQ(march->days[9], utc(2025, 3, 10, 4)); // after the clocks changed
    EXPECT_EQ(DateFormatting::addingMonths(utc(2025, 1, 31, 17), 1), utc(2025, 2, 28, 17));
}

} // namespace

// The host's zone is read from the system (no TZ) by views and workers at the
// same time: every thread gets the same text, and the sanitizer run sees no race.
TEST(DateFormattingThreads, TheHostZoneIsReadFromSeveralThreadsAtOnce)
{
    const ScopedEnvironment noZone("TZ", std::nullopt);
    tzset();
    const TimePoint time = utc(2026, 3, 8, 7, 30);
    const std::string expected = DateFormatting::format(time, "yyyy-MM-dd HH:mm VV");
    ASSERT_FALSE(expected.empty());
    std::vector<std::string> seen(4);
    std::vector<std::thread> threads;
    for (std::string &text : seen)
        threads.emplace_back([&text, &expected, time] {
            text = expected;
            for (int i = 0; i < 200 && text == expected; ++i)
                text = DateFormatting::format(time, "yyyy-MM-dd HH:mm VV");
        });
    for (std::thread &thread : threads)
        thread.join();
    for (const std::string &text : seen)
        EXPECT_EQ(text, expected);
}
