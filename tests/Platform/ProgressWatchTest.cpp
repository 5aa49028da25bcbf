#include "Platform/Services/ProgressWatch.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

// 16 KiB a second over 30 s: a download is not judged before its first
// window has passed, runs as long as the latest window brings enough, and
// fails once a window goes by with too little, however much came before.
TEST(ProgressWatchTest, TheLatestWindowMustBringTheFloorsRate)
{
    ManualClock clock;
    ProgressWatch watch(ModelHubRules::ProgressFloor{16 * 1024, 30s}, clock);
    const auto run = [&](std::chrono::seconds time, std::int64_t bytesPerSecond) {
        for (auto passed = 0s; passed < time; passed += 1s) {
            clock.advance(1s);
            watch.received(bytesPerSecond);
            if (watch.isTooSlow())
                return passed + 1s;
        }
        return 0s;
    };
    // Nothing for the first 10 s is no failure; a fast minute makes up for it.
    EXPECT_EQ(run(10s, 0), 0s);
    EXPECT_EQ(run(60s, 64 * 1024), 0s);
    // Just above the floor holds; a stall ends it within a window.
    EXPECT_EQ(run(120s, 17 * 1024), 0s);
    const std::chrono::seconds stalled = run(60s, 100);
    EXPECT_GE(stalled, 2s);
    EXPECT_LE(stalled, 31s);
    EXPECT_EQ(watch.shortfall().substr(0, 8), "it sent ");
    EXPECT_NE(watch.shortfall().find("in the last 30 s, less than 16384 bytes a second"), std::string::npos);
}
