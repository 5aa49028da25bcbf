#include "Audio/SpeedLabel.h"

#include <gtest/gtest.h>

TEST(SpeedLabelTest, WholeSpeedsReadAsIntegersOthersWithoutTrailingZeros)
{
    const std::pair<float, const char *> cases[] = {
        {0.75f, "0.75\u00d7"}, {1.0f, "1\u00d7"},  {1.25f, "1.25\u00d7"}, {1.5f, "1.5\u00d7"},
        {1.75f, "1.75\u00d7"}, {2.0f, "2\u00d7"},  {3.0f, "3\u00d7"},     {4.0f, "4\u00d7"},
        {0.25f, "0.25\u00d7"}, {8.0f, "8\u00d7"},  {0.5f, "0.5\u00d7"},   {0.999f, "1\u00d7"},
    };
    for (const auto &[rate, label] : cases)
        EXPECT_EQ(speedLabel(rate), label) << rate;
}
