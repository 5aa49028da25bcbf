#include "Platform/Core/PeriodicPass.h"
#include "Platform/Core/SerialQueue.h"
#include "Platform/Core/StopSignal.h"
#include "Platform/Core/WorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <set>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Seconds from the schedule's start at which each pass began, on a manual clock.
std::vector<long> passTimes(PeriodicPass::Schedule schedule, int passes, Clock::Duration passLength = {})
{
    ManualClock clock;
    const Clock::SteadyTime origin = clock.steadyNow();
    std::mutex lock;
    std::vector<long> times;
    std::promise<void> enough;
    PeriodicPass pass(
        schedule,
        [&](const StopSignal &) {
            std::lock_guard guard(lock);
            if (int(times.size()) == passes)
                return;
            times.push_back(long(std::chrono::duration_cast<std::chrono::seconds>(clock.steadyNow() - origin).count()));
            clock.advance(passLength);
            if (int(times.size()) == passes)
                enough.set_value();
        },
        clock);
    pass.start();
    enough.get_future().wait();
    pass.stop();
    return times;
}

} // namespace

TEST(PeriodicPassTest, SchedulesFollowTheirRhythm)
{
    // A fixed rate keeps its rhythm from the start whatever a pass costs; the
    // early first pass comes on top of it.
    EXPECT_EQ(passTimes({30s, 300s, PeriodicPass::Rhythm::fixedRate}, 4, 10s), (std::vector<long>{30, 300, 600, 900}));
    // A pass that overruns a firing fires once and keeps the rhythm.
    EXPECT_EQ(passTimes({300s, 300s, PeriodicPass::Rhythm::fixedRate}, 3, 650s), (std::vector<long>{300, 950, 1600}));
    // After each pass: the interval counts from the end of the previous pass.
    EXPECT_EQ(passTimes({0s, 600s, PeriodicPass::Rhythm::afterEachPass}, 3, 50s), (std::vector<long>{0, 650, 1300}));
}

TEST(PeriodicPassTest, StopWakesTheWaitAndTheRunningPassAtOnce)
{
    std::promise<void> inPass;
    std::atomic<bool> sawStop = false;
    PeriodicPass pass(
        {0s, 1h, PeriodicPass::Rhythm::afterEachPass},
        [&](const StopSignal &stop) {
            inPass.set_value();
            sawStop = !stop.sleepFor(Clock::system(), 1h);
        });
    ASSERT_TRUE(pass.start());
    EXPECT_FALSE(pass.start());
    inPass.get_future().wait();
    EXPECT_TRUE(pass.isPassRunning());
    EXPECT_FALSE(pass.runNow()) << "a pass is running";

    const auto before = std::chrono::steady_clock::now();
    pass.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    EXPECT_TRUE(sawStop);
    EXPECT_FALSE(pass.isScheduled());
    EXPECT_FALSE(pass.isPassRunning());
}

TEST(PeriodicPassTest, RunNowRunsOnePassWithOrWithoutASchedule)
{
    std::atomic<int> passes = 0;
    std::promise<void> first, second;
    PeriodicPass pass({1h, 1h, PeriodicPass::Rhythm::afterEachPass}, [&](const StopSignal &) {
        if (++passes == 1)
            first.set_value();
        else
            second.set_value();
    });
    ASSERT_TRUE(pass.runNow());
    first.get_future().wait();
    EXPECT_FALSE(pass.isScheduled());

    ASSERT_TRUE(pass.start());
    ASSERT_TRUE(pass.runNow());
    second.get_future().wait();
    pass.stop();
    EXPECT_EQ(passes, 2) << "the schedule's own passes lie an hour away";
    EXPECT_EQ(pass.passesCompleted(), 2);
}

TEST(PeriodicPassTest, FiringsThatFindAPassRunningCanBeLost)
{
    std::mutex lock;
    std::condition_variable changed;
    int passes = 0, skipped = 0;
    bool released = false;
    PeriodicPass pass({.firstDelay = 1h,
                       .interval = 10ms,
                       .rhythm = PeriodicPass::Rhythm::fixedRate,
                       .overlap = PeriodicPass::Overlap::skip,
                       .skipped =
                           [&] {
                               std::lock_guard guard(lock);
                               ++skipped;
                               changed.notify_all();
                           }},
                      [&](const StopSignal &) {
                          std::unique_lock guard(lock);
                          ++passes;
                          changed.notify_all();
                          changed.wait(guard, [&] { return released; });
                      });
    ASSERT_TRUE(pass.start());
    {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return skipped >= 1; });
    }
    EXPECT_FALSE(pass.runNow()) << "the first pass still runs";
    {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return skipped >= 2 && passes >= 1; });
        EXPECT_EQ(passes, 1) << "the lost firings left no pass behind";
        released = true;
    }
    changed.notify_all();
    pass.stop();
}

TEST(StopSignalTest, SleepsOnTheClockUntilRequested)
{
    ManualClock clock;
    StopSignal stop;
    const Clock::SteadyTime start = clock.steadyNow();
    EXPECT_TRUE(stop.sleepFor(clock, 90s));
    EXPECT_EQ(clock.steadyNow() - start, 90s);

    stop.request();
    EXPECT_FALSE(stop.sleepFor(clock, 90s));
    EXPECT_EQ(clock.steadyNow() - start, 90s) << "a requested stop does not wait";
    stop.reset();
    EXPECT_FALSE(stop.isRequested());
}

TEST(WorkerPoolTest, RunsAtMostItsThreadsAtOnceAndKeepsThem)
{
    WorkerPool pool(2);
    std::mutex lock;
    std::condition_variable changed;
    int running = 0, peak = 0, finished = 0;
    bool release = false;
    std::set<std::thread::id> threads;
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(pool.submit([&] {
            std::unique_lock guard(lock);
            threads.insert(std::this_thread::get_id());
            peak = std::max(peak, ++running);
            changed.notify_all();
            changed.wait(guard, [&] { return release; });
            --running;
            ++finished;
            changed.notify_all();
        }));
    {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return running == 2; });
        EXPECT_EQ(pool.busyCount(), 2);
        release = true;
        changed.notify_all();
        changed.wait(guard, [&] { return finished == 6; });
    }
    EXPECT_EQ(peak, 2);
    EXPECT_EQ(threads.size(), 2u);
    EXPECT_EQ(pool.threadCount(), 2);
}

TEST(WorkerPoolTest, ShutdownFinishesWhatIsQueuedAndRefusesMore)
{
    std::atomic<int> done = 0;
    std::future<int> answer;
    {
        WorkerPool pool(1);
        for (int i = 0; i < 5; ++i)
            pool.submit([&] {
                std::this_thread::sleep_for(5ms);
                ++done;
            });
        answer = pool.async([] { return 42; });
        pool.shutdown();
        EXPECT_EQ(done, 5);
        EXPECT_FALSE(pool.submit([&] { ++done; }));
        EXPECT_THROW(pool.async([] { return 1; }).get(), std::future_error);
    }
    EXPECT_EQ(answer.get(), 42);
    EXPECT_EQ(done, 5);
}

// The bounded waits of a quit: each returns at its deadline while its work
// still runs, and at once, ended, when the work has ended or there is none.
TEST(BoundedStopTest, EachWaitEndsAtItsDeadlineAndSaysWhetherTheWorkEnded)
{
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::promise<void> started[3];
    const auto busy = [&released](std::promise<void> &began) {
        return [&began, released] {
            began.set_value();
            released.wait();
        };
    };

    SerialQueue queue;
    EXPECT_TRUE(queue.waitUntilIdle(0ms)) << "an idle queue is idle at once";
    queue.post(busy(started[0]));
    WorkerPool pool(1);
    pool.submit(busy(started[1]));
    PeriodicPass pass({0s, 1h, PeriodicPass::Rhythm::afterEachPass},
                      [work = busy(started[2])](const StopSignal &) { work(); });
    ASSERT_TRUE(pass.start());
    for (auto &began : started)
        began.get_future().wait();

    const auto waitedFor = [](const std::function<bool()> &wait) {
        const auto before = std::chrono::steady_clock::now();
        const bool ended = wait();
        return std::pair(ended, std::chrono::steady_clock::now() - before);
    };
    for (const auto &[ended, took] :
         {waitedFor([&] { return queue.waitUntilIdle(0ms); }),
          waitedFor([&] { return pool.shutdownBy(std::chrono::steady_clock::now() + 100ms); }),
          waitedFor([&] { return pass.stopBy(std::chrono::steady_clock::now() + 100ms); })}) {
        EXPECT_FALSE(ended);
        EXPECT_LT(took, 2s);
    }

    release.set_value();
    EXPECT_TRUE(queue.waitUntilIdle(10s));
    EXPECT_TRUE(pool.shutdownBy(std::chrono::steady_clock::now() + 10s));
    EXPECT_TRUE(pass.stopBy(std::chrono::steady_clock::now() + 10s));
    EXPECT_FALSE(pass.isPassRunning());
}
