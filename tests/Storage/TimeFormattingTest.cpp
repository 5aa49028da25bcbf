#include "Storage/TimeFormatting.h"

#include <gtest/gtest.h>

using namespace std::chrono;

TEST(TimeFormatting, FormatsUtcWholeSecondsWithZ)
{
    const auto time = system_clock::from_time_t(1741338303) + milliseconds(999);
    EXPECT_EQ(TimeFormatting::iso8601(time), "2025-03-07T09:05:03Z");
    EXPECT_EQ(TimeFormatting::iso8601(system_clock::from_time_t(0)), "1970-01-01T00:00:00Z");
}

TEST(TimeFormatting, ParsesOnlyTheStrictForm)
{
    const struct
    {
        const char *text;
        std::optional<long long> epoch;
    } cases[] = {
        {"2025-03-07T09:05:03Z", 1741338303},
        {"2025-03-07T11:05:03+02:00", 1741338303},
        {"2025-03-07T04:05:03-05:00", 1741338303},
        {"2024-02-29T00:00:00Z", 1709164800},
        {"2025-03-07T09:05:03.500Z", std::nullopt},
        {"2025-03-07T09:05:03", std::nullopt},
        {"2025-03-07 09:05:03", std::nullopt},
        {"2025-02-29T00:00:00Z", std::nullopt},
        {"2025-13-01T00:00:00Z", std::nullopt},
        {"2025-03-07T24:00:00Z", std::nullopt},
        {"2025-03-07T09:05:03+0200", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &c : cases) {
        const auto parsed = TimeFormatting::parseIso8601(c.text);
        ASSERT_EQ(parsed.has_value(), c.epoch.has_value()) << c.text;
        if (parsed) {
            EXPECT_EQ(system_clock::to_time_t(*parsed), *c.epoch) << c.text;
        }
    }
}
