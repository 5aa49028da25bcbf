#include "App/Formatting.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <QLocale>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

TEST(PopoverFormatting, DurationsAreWholeMinutesAndSeconds)
{
    const std::vector<std::pair<double, const char *>> rows = {
        {0, "0:00"},      {59.9, "0:59"},  {61, "1:01"},     {75, "1:15"},
        {3725, "62:05"},  {7200, "120:00"}, {-3, "0:00"},    {std::nan(""), "0:00"},
        {std::numeric_limits<double>::infinity(), "0:00"},
    };
    for (const auto &[seconds, text] : rows) {
        SCOPED_TRACE(seconds);
        EXPECT_EQ(Formatting::formatDuration(seconds).toStdString(), text);
    }
}

TEST(PopoverFormatting, CountsAndTimesFollowTheLocale)
{
    const ScopedEnvironment timeZone("TZ", "UTC");
    const QLocale previousLocale;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    EXPECT_EQ(Formatting::formatCount(12345).toStdString(), "12,345");
    EXPECT_EQ(Formatting::formatCount(7).toStdString(), "7");
    const auto afternoon = std::chrono::system_clock::from_time_t(1'700'000'000 - 3600 * 7); // 15:13:20 UTC
    EXPECT_EQ(Formatting::formatTimeOfDay(afternoon).toStdString(), "3:13 PM");

    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(Formatting::formatCount(12345).toStdString(), "12.345");
    EXPECT_EQ(Formatting::formatTimeOfDay(afternoon).toStdString(), "15:13");
    QLocale::setDefault(previousLocale);
}
