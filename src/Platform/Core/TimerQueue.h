#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

// Runs tasks after a delay on one background thread of its own. Used for the
// watchdogs of text recognition, which must fire even while the threads that
// started them are blocked. The destructor drops the tasks not yet due, waits for
// the one running and joins; any thread may schedule and cancel. A task that
// throws ends there: its reason is said on standard error and the next one runs.
class TimerQueue
{
public:
    using Id = std::uint64_t;

    TimerQueue();
    ~TimerQueue();
    TimerQueue(const TimerQueue &) = delete;
    TimerQueue &operator=(const TimerQueue &) = delete;

    Id schedule(std::chrono::steady_clock::duration delay, std::function<void()> task);

    // Keeps a task from running. When it is running right now, waits until it has
    // finished, so that after cancel() returns the task neither runs nor will run.
    // Must not be called from inside a task.
    void cancel(Id id);

private:
    void run();

    std::mutex m_lock; // guards everything below
    std::condition_variable m_changed;
    std::multimap<std::chrono::steady_clock::time_point, std::pair<Id, std::function<void()>>> m_tasks;
    Id m_nextId = 1;
    Id m_running = 0;
    bool m_stopping = false;
    std::thread m_thread;
};
