#pragma once

#include "Platform/WorkerPool.h"

#include <functional>

// The small executor on which the engine runs work of its own (progress
// callbacks, for one), away from the thread that decodes. The shared one
// finishes its queued work and joins at process exit.
class BackgroundExecutor
{
public:
    explicit BackgroundExecutor(int threads = 2) : m_pool(threads) {}
    static BackgroundExecutor &shared();

    void run(std::function<void()> task) { m_pool.submit(std::move(task)); }
    template<typename Function>
    auto async(Function function) { return m_pool.async(std::move(function)); }

private:
    WorkerPool m_pool;
};
