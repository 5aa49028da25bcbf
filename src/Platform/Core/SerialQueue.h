#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

// Runs tasks one after another on one thread of its own that lives as long as the
// queue, so that whatever a task starts (a child process bound to its parent
// thread, for one) is not tied to the thread of the caller. A task that throws
// ends there: its reason is said on standard error and the next task runs
// (run() hands the failure to its caller).
//
// Threads: any thread may post; run() and the destructor may be called from any
// thread but the queue's own.
class SerialQueue
{
public:
    SerialQueue();
    ~SerialQueue(); // runs what is queued, then ends the thread
    SerialQueue(const SerialQueue &) = delete;
    SerialQueue &operator=(const SerialQueue &) = delete;

    void post(std::function<void()> task);

    // Whether every task posted before the call has run within `limit`; at
    // once true when nothing is queued or running, whatever the limit.
    bool waitUntilIdle(std::chrono::milliseconds limit);

    // The destructor's stop with its wait bounded: what is queued runs, then the
    // thread ends. Whether every task had run by `deadline`, at once true when
    // nothing is queued or running, whatever the deadline. The thread is
    // joined when it has ended by then; otherwise it ends by itself once the
    // queue is empty, and the destructor joins it. A task posted after it may
    // never run.
    bool stopBy(std::chrono::steady_clock::time_point deadline);

    // Runs the task on the queue and waits for its result.
    template<typename Function>
    auto run(Function function) -> std::invoke_result_t<Function>
    {
        using Result = std::invoke_result_t<Function>;
        std::packaged_task<Result()> task(std::move(function));
        std::future<Result> result = task.get_future();
        post([&task] { task(); });
        return result.get();
    }

private:
    void loop();

    std::mutex m_lock; // guards m_tasks, m_running, m_stopping and m_ended
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_tasks;
    bool m_running = false; // a task runs on the thread
    bool m_stopping = false;
    bool m_ended = false; // the loop has returned: joining the thread waits for nothing
    std::thread m_thread;
};
