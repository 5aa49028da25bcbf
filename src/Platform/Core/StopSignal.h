#pragma once

#include "Platform/Core/Clock.h"

#include <condition_variable>
#include <mutex>

// A request to stop that background work checks at its safe points and that
// cuts its waits short: request() wakes every sleepFor()/sleepUntil() at once.
class StopSignal
{
public:
    void request();
    void reset();
    bool isRequested() const;

    // Waits on the clock; true when the whole time passed, false when stop was
    // requested before or during the wait.
    bool sleepFor(Clock &clock, Clock::Duration duration) const;
    bool sleepUntil(Clock &clock, Clock::SteadyTime deadline) const;

private:
    mutable std::mutex m_lock; // guards m_requested
    mutable std::condition_variable m_changed;
    bool m_requested = false;
};
