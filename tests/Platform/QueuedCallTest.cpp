#include "Platform/Core/QueuedCall.h"
#include "Support/CoreApplication.h"
#include "Support/TestSupport.h"

#include <QCoreApplication>
#include <QObject>

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <string>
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

// Whatever posted work throws ends that work alone: its reason is said once,
// in words, and the work posted after it runs, on the application's event
// loop as much as on the caller's thread when there is no application. Runs in
// a process of its own, which a failure that escaped the event loop would end.
TEST(QueuedCall, WorkThatThrowsEndsAloneAndLaterWorkRuns)
{
    runInOwnProcess([] {
        LoggedLines logged;
        std::vector<int> ran;
        {
            const auto application = makeCoreApplication();
            QueuedCall::postToApplication([] { throw std::bad_alloc(); });
            QueuedCall::postToApplication([&] { ran.push_back(1); });
            QueuedCall::postToApplication([] { throw std::runtime_error("the disk went away"); });
            QCoreApplication::processEvents();
            // The loop still serves the wake-ups that come after a failure.
            QueuedCall::postToApplication([&] { ran.push_back(2); });
            QCoreApplication::processEvents();
        }
        QueuedCall::postToApplication([] { throw 42; });
        QueuedCall::postToApplication([&] { ran.push_back(3); });
        EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
        EXPECT_EQ(logged.linesStartingWith("QueuedCall:"),
                  (std::vector<std::string>{
                      "QueuedCall: a task failed: it needed more memory than the process could have",
                      "QueuedCall: a task failed: the disk went away",
                      "QueuedCall: a task failed: unknown error",
                  }));
    });
}

} // namespace
