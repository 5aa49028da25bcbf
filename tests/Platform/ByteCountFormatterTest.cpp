#include "Platform/Core/ByteCountFormatter.h"

#include <QLocale>

#include <gtest/gtest.h>

namespace {

using namespace ByteCountFormatter;

TEST(ByteCountFormatter, WritesFileSizesInDecimalUnits)
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    struct Case
    {
        std::int64_t bytes;
        unsigned units;
        const char *text;
    };
    const Case cases[] = {
        // The speech models' sizes, in megabytes and gigabytes only.
        {145'000'000, megabytes | gigabytes, "145 MB"},
        {488'000'000, megabytes | gigabytes, "488 MB"},
        {1'500'000'000, megabytes | gigabytes, "1.5 GB"},
        {3'100'000'000, megabytes | gigabytes, "3.1 GB"},
        // Megabytes keep one decimal, gigabytes two; trailing zeros go.
        {12'345'678, allUnits, "12.3 MB"},
        {1'234'567'890, allUnits, "1.23 GB"},
        {2'000'000'000, allUnits, "2 GB"},
        // Kilobytes are whole; a kilobyte is 1,000 bytes.
        {1'000, allUnits, "1 KB"},
        {999, allUnits, "999 bytes"},
        {1, allUnits, "1 byte"},
        {0, allUnits, "0 bytes"},
        // Rounding that reaches the next unit moves up to it.
        {999'960'000, allUnits, "1 GB"},
        {999'600, allUnits, "1 MB"},
        // Below the smallest allowed unit: a fraction of it; above the largest: a grouped number.
        {40'000, megabytes | gigabytes, "0 MB"},
        {60'000, megabytes | gigabytes, "0.1 MB"},
        {3'100'000'000, megabytes, "3,100 MB"},
        {-1'500'000'000, allUnits, "-1.5 GB"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(fileString(c.bytes, c.units), c.text) << c.bytes;
    // Written in words, only nothing at all reads differently.
    EXPECT_EQ(fileString(0, allUnits, ZeroStyle::words), "Zero KB");
    EXPECT_EQ(fileString(1, allUnits, ZeroStyle::words), "1 byte");
    EXPECT_EQ(fileString(0, allUnits, ZeroStyle::number), "0 bytes");
}

} // namespace
