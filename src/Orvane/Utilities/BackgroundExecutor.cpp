#include "Orvane/Utilities/BackgroundExecutor.h"

#include "Platform/Core/SchedulingPriority.h"

BackgroundExecutor &BackgroundExecutor::shared()
{
    static BackgroundExecutor executor;
    return executor;
}

BackgroundExecutor &BackgroundExecutor::lowPriority()
{
    static BackgroundExecutor executor(2, Priority::low);
    return executor;
}

void BackgroundExecutor::run(std::function<void()> task)
{
    if (m_priority == Priority::normal) {
        m_pool.submit(std::move(task));
        return;
    }
    // The pool's threads do nothing but this executor's work, so lowering
    // them for good is safe; a thread already low stays as it is.
    m_pool.submit([task = std::move(task)] {
        SchedulingPriority::lowerCurrentThreadToUtility();
        task();
    });
}
