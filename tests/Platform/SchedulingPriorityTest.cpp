#include "Platform/Core/SchedulingPriority.h"

#include <gtest/gtest.h>

#include <thread>

TEST(SchedulingPriorityTest, LoweringAThreadLeavesItsStarterAloneAndPassesToThreadsItStarts)
{
    const int before = SchedulingPriority::currentThreadNice();
    int lowered = -100;
    int inherited = -100;
    bool succeeded = false;
    bool again = false;
    std::thread worker([&] {
        succeeded = SchedulingPriority::lowerCurrentThreadToUtility();
        lowered = SchedulingPriority::currentThreadNice();
        again = SchedulingPriority::lowerCurrentThreadToUtility(); // already there: stays
        std::thread child([&] { inherited = SchedulingPriority::currentThreadNice(); });
        child.join();
    });
    worker.join();

    EXPECT_TRUE(succeeded);
    EXPECT_TRUE(again);
    EXPECT_EQ(lowered, std::max(before, SchedulingPriority::utilityNice));
    EXPECT_EQ(inherited, lowered);
    EXPECT_EQ(SchedulingPriority::currentThreadNice(), before) << "the calling thread keeps its priority";
}
