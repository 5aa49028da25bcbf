#include "Platform/Core/QueuedCall.h"
#include "Support/CoreApplication.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// Work queued for an application object that goes before it runs is dropped;
// work queued for the next application object still runs, in order.
TEST(QueuedCall, WorkLeftByAnEndedApplicationHoldsBackNoLaterWork)
{
    std::vector<int> ran;
    {
        const auto first = makeCoreApplication();
        QueuedCall::postToApplication([&] { ran.push_back(1); });
        QueuedCall::postToApplication([&] { ran.push_back(2); });
    }
    const auto second = makeCoreApplication();
    QueuedCall::postToApplication([&] { ran.push_back(3); });
    QueuedCall::postToApplication([&] { ran.push_back(4); });
    QCoreApplication::processEvents();
    EXPECT_EQ(ran, (std::vector<int>{3, 4}));
}

} // namespace
