#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

// A bounded set of worker threads that this object owns. Threads are made on
// demand up to `maxThreads` and kept, so that per-thread state (an engine loaded
// once per thread) survives between tasks. Tasks run in submission order as
// threads come free. A task that throws ends there: its reason is said on
// standard error and its thread takes the next task (the future of async()
// holds the failure). The destructor runs the tasks already queued, then joins.
//
// Threads: any thread may submit; shutdown() and the destructor may be called from
// any thread but the pool's own.
class WorkerPool
{
public:
    explicit WorkerPool(int maxThreads);
    ~WorkerPool();
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    // Queues the task; false (the task is dropped) once the pool is shutting down.
    bool submit(std::function<void()> task);

    // Queues the function and hands back its result; a future that holds a
    // broken promise once the pool is shutting down.
    template<typename Function>
    auto async(Function function) -> std::future<std::invoke_result_t<Function>>
    {
        using Result = std::invoke_result_t<Function>;
        auto task = std::make_shared<std::packaged_task<Result()>>(std::move(function));
        std::future<Result> result = task->get_future();
        submit([task] { (*task)(); });
        return result;
    }

    // Finishes what is queued and joins every thread; later submissions are
    // refused. The destructor calls it.
    void shutdown();
    // shutdown() waiting no longer than `deadline` for what is queued and
    // running: whether it has all ended (the threads are then joined). When it
    // has not, the threads are left to the destructor.
    bool shutdownBy(std::chrono::steady_clock::time_point deadline);

    int maxThreads() const { return m_maxThreads; }
    int threadCount() const;
    int busyCount() const;

private:
    void loop();

    const int m_maxThreads;
    mutable std::mutex m_lock; // guards the fields below
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_tasks;
    std::vector<std::thread> m_threads;
    int m_idle = 0;
    int m_busy = 0;
    bool m_stopping = false;
};
