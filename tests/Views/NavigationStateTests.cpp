#include "Views/NavigationState.h"

#include <gtest/gtest.h>

namespace {

TEST(NavigationStateTest, StartsAtStepOneZoomOneHourLevel)
{
    const NavigationState state;
    EXPECT_EQ(state.scrollMagnitude(), 1);
    EXPECT_EQ(state.imageZoom(), 1.0);
    EXPECT_EQ(state.timelineZoom(), TimelineZoomLevel::hour);
}

TEST(NavigationStateTest, LadderOfStepSizes)
{
    using Level = TimelineZoomLevel;
    enum Op { up, down, write };
    const struct
    {
        Op op;
        int written;
        int magnitude;
        Level level;
    } sequence[] = {
        // Decreasing at 1 leaves the level that creation set.
        {down, 0, 1, Level::hour},
        {up, 0, 10, Level::hour},
        {up, 0, 100, Level::day},
        {up, 0, 1000, Level::week},
        {up, 0, 1000, Level::week},
        {down, 0, 100, Level::day},
        {down, 0, 10, Level::hour},
        {down, 0, 1, Level::minute},
        // A direct write leaves the level until the next step.
        {write, 100, 100, Level::minute},
        {up, 0, 1000, Level::week},
        // A value that is no option stops both operations.
        {write, 5, 5, Level::week},
        {up, 0, 5, Level::week},
        {down, 0, 5, Level::week},
    };
    NavigationState state;
    int zoomSignals = 0;
    QObject::connect(&state, &NavigationState::timelineZoomChanged, [&] { ++zoomSignals; });
    int expectedSignals = 0;
    for (std::size_t i = 0; i < std::size(sequence); ++i) {
        const auto &s = sequence[i];
        const int before = state.scrollMagnitude();
        if (s.op == up)
            state.increaseMagnitude();
        else if (s.op == down)
            state.decreaseMagnitude();
        else
            state.setScrollMagnitude(s.written);
        // Every move of a rung announces the level again, changed or not.
        if (s.op != write && before != state.scrollMagnitude())
            ++expectedSignals;
        EXPECT_EQ(state.scrollMagnitude(), s.magnitude) << i;
        EXPECT_EQ(state.timelineZoom(), s.level) << i;
        EXPECT_EQ(zoomSignals, expectedSignals) << i;
    }
}

} // namespace
