#include "Platform/Core/QueuedCall.h"
#include "Support/CoreApplication.h"

#include <QCoreApplication>
#include <QObject>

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

// Work whose context outlives an application object that goes with its
// wake-up still pending runs at the next wake-up, and later work is not pushed
// one wake-up behind it.
TEST(QueuedCall, WorkThatOutlivesItsWakeUpRunsAtTheNextOneWithoutDelayingLaterWork)
{
    QObject lasting;
    std::vector<int> ran;
    {
        const auto first = makeCoreApplication();
        QueuedCall::post(&lasting, [&] { ran.push_back(1); });
    }
    const auto second = makeCoreApplication();
    QueuedCall::post(&lasting, [&] { ran.push_back(2); });
    QCoreApplication::processEvents();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));

    QueuedCall::post(&lasting, [&] { ran.push_back(3); });
    QCoreApplication::processEvents();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

// Work posted while queued work runs keeps its place behind everything queued
// before it, also when running work dispatches events itself.
TEST(QueuedCall, WorkPostedFromRunningWorkKeepsFirstInFirstOutOrder)
{
    const auto application = makeCoreApplication();
    std::vector<int> ran;
    QueuedCall::postToApplication([&] {
        ran.push_back(1);
        QueuedCall::postToApplication([&] { ran.push_back(4); });
        QCoreApplication::processEvents();
    });
    QueuedCall::postToApplication([&] { ran.push_back(2); });
    QueuedCall::postToApplication([&] { ran.push_back(3); });
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
}

} // namespace
