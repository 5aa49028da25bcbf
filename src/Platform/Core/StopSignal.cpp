#include "Platform/Core/StopSignal.h"

void StopSignal::request()
{
    {
        std::lock_guard guard(m_lock);
        m_requested = true;
    }
    m_changed.notify_all();
}

void StopSignal::reset()
{
    std::lock_guard guard(m_lock);
    m_requested = false;
}

bool StopSignal::isRequested() const
{
    std::lock_guard guard(m_lock);
    return m_requested;
}

bool StopSignal::sleepFor(Clock &clock, Clock::Duration duration) const
{
    return sleepUntil(clock, clock.steadyNow() + duration);
}

bool StopSignal::sleepUntil(Clock &clock, Clock::SteadyTime deadline) const
{
    std::unique_lock guard(m_lock);
    return !clock.waitUntil(m_changed, guard, deadline, [this] { return m_requested; });
}
