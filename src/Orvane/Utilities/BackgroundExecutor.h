#pragma once

#include "Platform/Core/WorkerPool.h"

#include <functional>

// The small executor on which the engine runs work of its own, away from the
// thread that decodes. The shared ones finish their queued work and join at
// process exit.
class BackgroundExecutor
{
public:
    enum class Priority {
        normal,
        low, // the threads lower themselves to utility priority before any work
    };

    explicit BackgroundExecutor(int threads = 2, Priority priority = Priority::normal)
        : m_pool(threads), m_priority(priority)
    {
    }
    // Work the engine waits for (the parallel part of a cache copy).
    static BackgroundExecutor &shared();
    // Work nobody waits for: the progress callbacks of the decoding loop.
    static BackgroundExecutor &lowPriority();

    void run(std::function<void()> task);
    int threads() const { return m_pool.maxThreads(); }
    template<typename Function>
    auto async(Function function) { return m_pool.async(std::move(function)); }

private:
    WorkerPool m_pool;
    const Priority m_priority;
};
