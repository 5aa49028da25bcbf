#include "Platform/Core/PeriodicPass.h"
#include "Platform/Core/SerialQueue.h"
#include "Platform/Core/StopSignal.h"
#include "Platform/Core/TimerQueue.h"
#include "Platform/Core/WorkerPool.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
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

namespace {

using Task = std::function<void()>;

// A loop of the execution primitives, fed the way its owners feed it: it runs
// `tasks` in turn and returns once the last of them has run, or its time is up.
struct TaskLoop
{
    const char *category;
    std::function<void(const std::vector<Task> &tasks)> runInTurn;
};

// Takes the tasks in turn, once each: the body of a pass or of a skipped
// firing, which the primitive calls again and again.
class TaskTurns
{
public:
    explicit TaskTurns(const std::vector<Task> &tasks) : m_tasks(tasks) {}
    void runNext()
    {
        const std::size_t at = m_next++;
        if (at < m_tasks.size())
            m_tasks[at]();
    }
    bool allRan() const { return m_next >= m_tasks.size(); }

private:
    const std::vector<Task> &m_tasks;
    std::atomic<std::size_t> m_next = 0;
};

const std::vector<TaskLoop> &taskLoops()
{
    static const std::vector<TaskLoop> loops{
        {"SerialQueue",
         [](const std::vector<Task> &tasks) {
             SerialQueue queue;
             for (const Task &task : tasks)
                 queue.post(task);
             EXPECT_TRUE(queue.waitUntilIdle(timeForLiveProgram(10s)));
         }},
        {"WorkerPool",
         [](const std::vector<Task> &tasks) {
             // One thread: it must outlive each failure to run the next task.
             WorkerPool pool(1);
             for (const Task &task : tasks)
                 pool.submit(task);
             EXPECT_TRUE(pool.shutdownBy(std::chrono::steady_clock::now() + timeForLiveProgram(10s)));
         }},
        {"TimerQueue",
         [](const std::vector<Task> &tasks) {
             TimerQueue timers;
             std::atomic<bool> lastRan = false;
             for (std::size_t i = 0; i + 1 < tasks.size(); ++i)
                 timers.schedule(0s, tasks[i]);
             timers.schedule(0s, [&lastRan, last = tasks.back()] {
                 last();
                 lastRan = true;
             });
             EXPECT_TRUE(waitUntil([&] { return lastRan.load(); }, timeForLiveProgram(10s)));
         }},
        {"PeriodicPass", // passes on the schedule's own thread
         [](const std::vector<Task> &tasks) {
             TaskTurns turns(tasks);
             PeriodicPass pass({0s, 0s, PeriodicPass::Rhythm::afterEachPass},
                               [&turns](const StopSignal &) { turns.runNext(); });
             pass.start();
             EXPECT_TRUE(waitUntil([&] { return pass.passesCompleted() >= int(tasks.size()); },
                                   timeForLiveProgram(10s)));
         }},
        {"PeriodicPass", // passes run now, each on a thread of its own
         [](const std::vector<Task> &tasks) {
             TaskTurns turns(tasks);
             PeriodicPass pass({1h, 1h}, [&turns](const StopSignal &) { turns.runNext(); });
             for (int passes = 1; passes <= int(tasks.size()); ++passes) {
                 ASSERT_TRUE(waitUntil([&] { return pass.runNow(); }, timeForLiveProgram(10s)));
                 ASSERT_TRUE(waitUntil([&] { return pass.passesCompleted() == passes; }, timeForLiveProgram(10s)));
             }
         }},
        {"PeriodicPass", // firings lost to a pass that runs on
         [](const std::vector<Task> &tasks) {
             TaskTurns turns(tasks);
             std::promise<void> release;
             PeriodicPass pass({.firstDelay = 0s,
                                .interval = 1ms,
                                .rhythm = PeriodicPass::Rhythm::fixedRate,
                                .overlap = PeriodicPass::Overlap::skip,
                                .skipped = [&turns] { turns.runNext(); }},
                               [released = release.get_future().share()](const StopSignal &) { released.wait(); });
             pass.start();
             EXPECT_TRUE(waitUntil([&] { return turns.allRan(); }, timeForLiveProgram(10s)));
             release.set_value();
         }},
    };
    return loops;
}

} // namespace

// Whatever a task throws, memory that ran out or a failed file operation as
// much as a value that is no exception at all, ends that task alone: its
// reason is said once, in words, and the loop runs the next task. Each loop
// runs in a process of its own, which a failure that escapes would end.
TEST(TaskFailureTest, ATaskThatThrowsEndsAloneAndTheLoopGoesOn)
{
    const std::vector<Task> throwing{
        [] { throw std::bad_alloc(); },
        [] {
            throw std::filesystem::filesystem_error("cannot remove", "/data/frames",
                                                    std::make_error_code(std::errc::permission_denied));
        },
        [] { throw std::runtime_error("the disk went away"); },
        [] { throw 42; },
    };
    const std::vector<std::string> reasons{
        "a task failed: it needed more memory than the process could have",
        "a task failed: filesystem error: cannot remove: Permission denied [/data/frames]",
        "a task failed: the disk went away",
        "a task failed: unknown error",
    };
    for (const TaskLoop &loop : taskLoops()) {
        SCOPED_TRACE(loop.category);
        runInOwnProcess([&] {
            LoggedLines logged;
            std::atomic<bool> nextRan = false;
            std::vector<Task> tasks = throwing;
            tasks.push_back([&nextRan] { nextRan = true; });
            loop.runInTurn(tasks);
            EXPECT_TRUE(nextRan);
            std::vector<std::string> expected;
            for (const std::string &reason : reasons)
                expected.push_back(std::string(loop.category) + ": " + reason);
            EXPECT_EQ(logged.linesStartingWith(std::string(loop.category) + ":"), expected);
        });
    }
}
