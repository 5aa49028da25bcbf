#include "Platform/Core/WorkerPool.h"

#include "Platform/Core/CaughtTask.h"

#include <algorithm>

WorkerPool::WorkerPool(int maxThreads) : m_maxThreads(std::max(1, maxThreads)) {}

WorkerPool::~WorkerPool()
{
    shutdown();
}

bool WorkerPool::submit(std::function<void()> task)
{
    {
        std::lock_guard guard(m_lock);
        if (m_stopping)
            return false;
        m_tasks.push_back(std::move(task));
        // A thread is added only when every thread is busy with earlier tasks.
        if (m_idle < int(m_tasks.size()) && int(m_threads.size()) < m_maxThreads)
            m_threads.emplace_back([this] { loop(); });
    }
    m_changed.notify_one();
    return true;
}

void WorkerPool::shutdown()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard guard(m_lock);
        m_stopping = true;
        threads = std::move(m_threads);
    }
    m_changed.notify_all();
    for (std::thread &thread : threads)
        if (thread.joinable())
            thread.join();
}

bool WorkerPool::shutdownBy(std::chrono::steady_clock::time_point deadline)
{
    {
        std::unique_lock guard(m_lock);
        m_stopping = true;
        m_changed.notify_all();
        if (!m_changed.wait_until(guard, deadline, [this] { return m_tasks.empty() && m_busy == 0; }))
            return false;
    }
    shutdown();
    return true;
}

int WorkerPool::threadCount() const
{
    std::lock_guard guard(m_lock);
    return int(m_threads.size());
}

int WorkerPool::busyCount() const
{
    std::lock_guard guard(m_lock);
    return m_busy;
}

void WorkerPool::loop()
{
    std::unique_lock guard(m_lock);
    for (;;) {
        ++m_idle;
        m_changed.wait(guard, [this] { return m_stopping || !m_tasks.empty(); });
        --m_idle;
        if (m_tasks.empty())
            return;
        std::function<void()> task = std::move(m_tasks.front());
        m_tasks.pop_front();
        ++m_busy;
        guard.unlock();
        runCaught("WorkerPool", task);
        task = nullptr; // what the task captured goes before the next one waits
        guard.lock();
        --m_busy;
        m_changed.notify_all(); // for shutdownBy()
    }
}
