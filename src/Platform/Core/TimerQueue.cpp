#include "Platform/Core/TimerQueue.h"

#include "Platform/Core/CaughtTask.h"

TimerQueue::TimerQueue() : m_thread([this] { run(); }) {}

TimerQueue::~TimerQueue()
{
    {
        std::lock_guard guard(m_lock);
        m_stopping = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

TimerQueue::Id TimerQueue::schedule(std::chrono::steady_clock::duration delay, std::function<void()> task)
{
    Id id;
    {
        std::lock_guard guard(m_lock);
        id = m_nextId++;
        m_tasks.emplace(std::chrono::steady_clock::now() + delay, std::make_pair(id, std::move(task)));
    }
    m_changed.notify_all();
    return id;
}

void TimerQueue::cancel(Id id)
{
    std::unique_lock guard(m_lock);
    for (auto it = m_tasks.begin(); it != m_tasks.end(); ++it) {
        if (it->second.first == id) {
            m_tasks.erase(it);
            m_changed.notify_all();
            return;
        }
    }
    m_changed.wait(guard, [&] { return m_running != id; });
}

void TimerQueue::run()
{
    std::unique_lock guard(m_lock);
    while (!m_stopping) {
        if (m_tasks.empty()) {
            m_changed.wait(guard);
            continue;
        }
        const auto due = m_tasks.begin()->first;
        if (std::chrono::steady_clock::now() < due) {
            m_changed.wait_until(guard, due);
            continue;
        }
        auto [id, task] = std::move(m_tasks.begin()->second);
        m_tasks.erase(m_tasks.begin());
        m_running = id;
        guard.unlock();
        runCaught("TimerQueue", task);
        guard.lock();
        m_running = 0;
        m_changed.notify_all();
    }
}
