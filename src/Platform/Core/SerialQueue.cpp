#include "Platform/Core/SerialQueue.h"

#include "Platform/Core/CaughtTask.h"

#include <memory>

SerialQueue::SerialQueue() : m_thread([this] { loop(); }) {}

SerialQueue::~SerialQueue()
{
    {
        std::lock_guard guard(m_lock);
        m_stopping = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

bool SerialQueue::stopBy(std::chrono::steady_clock::time_point deadline)
{
    {
        std::unique_lock guard(m_lock);
        m_stopping = true;
        m_changed.notify_all();
        const auto idle = [this] { return m_ended || (m_tasks.empty() && !m_running); };
        if (!m_changed.wait_until(guard, deadline, idle))
            return false;
        // An idle thread wakes to end: not waited for once the time is up.
        if (!m_changed.wait_until(guard, deadline, [this] { return m_ended; }))
            return true;
    }
    if (m_thread.joinable())
        m_thread.join();
    return true;
}

void SerialQueue::post(std::function<void()> task)
{
    {
        std::lock_guard guard(m_lock);
        m_tasks.push_back(std::move(task));
    }
    m_changed.notify_all();
}

bool SerialQueue::waitUntilIdle(std::chrono::milliseconds limit)
{
    {
        std::lock_guard guard(m_lock);
        if (m_tasks.empty() && !m_running)
            return true;
    }
    auto reached = std::make_shared<std::promise<void>>();
    std::future<void> idle = reached->get_future();
    post([reached] { reached->set_value(); });
    return idle.wait_for(limit) == std::future_status::ready;
}

void SerialQueue::loop()
{
    std::unique_lock guard(m_lock);
    for (;;) {
        m_changed.wait(guard, [this] { return m_stopping || !m_tasks.empty(); });
        if (m_tasks.empty()) {
            m_ended = true;
            m_changed.notify_all();
            return;
        }
        std::function<void()> task = std::move(m_tasks.front());
        m_tasks.pop_front();
        m_running = true;
        guard.unlock();
        runCaught("SerialQueue", task);
        guard.lock();
        m_running = false;
        if (m_stopping)
            m_changed.notify_all();
    }
}
