#include "Platform/QueuedCall.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

std::unique_ptr<QCoreApplication> makeApplication()
{
    static int argc = 1;
    static char name[] = "test";
    static char *argv[] = {name, nullptr};
    return std::make_unique<QCoreApplication>(argc, argv);
}

// Work queued for an application object that goes before it runs is dropped;
// work queued for the next application object still runs, in order.
TEST(QueuedCall, WorkLeftByAnEndedApplicationHoldsBackNoLaterWork)
{
    std::vector<int> ran;
    {
        const auto first = makeApplication();
        QueuedCall::postToApplication([&] { ran.push_back(1); });
        QueuedCall::postToApplication([&] { ran.push_back(2); });
    }
    const auto second = makeApplication();
    QueuedCall::postToApplication([&] { ran.push_back(3); });
    QueuedCall::postToApplication([&] { ran.push_back(4); });
    QCoreApplication::processEvents();
    EXPECT_EQ(ran, (std::vector<int>{3, 4}));
}

} // namespace
