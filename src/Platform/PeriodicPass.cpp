#include "Platform/PeriodicPass.h"

PeriodicPass::PeriodicPass(Schedule schedule, Pass pass, Clock &clock)
    : m_schedule(schedule), m_pass(std::move(pass)), m_clock(clock)
{
}

PeriodicPass::~PeriodicPass()
{
    stop();
}

bool PeriodicPass::start()
{
    std::unique_lock guard(m_lock);
    if (m_scheduled)
        return false;
    if (m_thread.joinable()) {
        // A single pass of runNow() holds the thread: let it finish first.
        guard.unlock();
        joinThread();
        guard.lock();
        if (m_scheduled)
            return false;
    }
    m_stop.reset();
    m_ending = false;
    m_scheduled = true;
    m_thread = std::thread([this, started = m_clock.steadyNow()] { loop(true, started); });
    return true;
}

bool PeriodicPass::runNow()
{
    std::unique_lock guard(m_lock);
    if (m_passRunning || m_passRequested)
        return false;
    m_passRequested = true;
    if (m_scheduled) {
        guard.unlock();
        m_changed.notify_all();
        return true;
    }
    if (m_thread.joinable()) {
        // The thread of an earlier single pass has ended its pass; collect it.
        std::thread finished = std::move(m_thread);
        guard.unlock();
        finished.join();
        guard.lock();
    }
    m_stop.reset();
    m_ending = false;
    m_thread = std::thread([this, started = m_clock.steadyNow()] { loop(false, started); });
    return true;
}

void PeriodicPass::stop()
{
    {
        std::lock_guard guard(m_lock);
        m_ending = true;
        m_scheduled = false;
        m_passRequested = false;
    }
    m_stop.request();
    m_changed.notify_all();
    joinThread();
}

void PeriodicPass::joinThread()
{
    std::unique_lock guard(m_lock);
    // stop() from inside a pass cannot join its own thread: the loop ends right
    // after the pass, and the next start() or the destructor joins it.
    if (!m_thread.joinable() || m_thread.get_id() == std::this_thread::get_id())
        return;
    std::thread thread = std::move(m_thread);
    guard.unlock();
    thread.join();
}

bool PeriodicPass::isScheduled() const
{
    std::lock_guard guard(m_lock);
    return m_scheduled;
}

bool PeriodicPass::isPassRunning() const
{
    std::lock_guard guard(m_lock);
    return m_passRunning;
}

void PeriodicPass::loop(bool scheduled, Clock::SteadyTime started)
{
    const bool fixedRate = m_schedule.rhythm == Rhythm::fixedRate;
    bool firstPassDue = !fixedRate || m_schedule.firstDelay < m_schedule.interval;
    Clock::SteadyTime firstPass = started + m_schedule.firstDelay;
    Clock::SteadyTime nextFiring = started + (fixedRate ? m_schedule.interval : m_schedule.firstDelay);

    std::unique_lock guard(m_lock);
    for (;;) {
        if (scheduled) {
            const Clock::SteadyTime deadline = firstPassDue ? std::min(firstPass, nextFiring) : nextFiring;
            m_clock.waitUntil(m_changed, guard, deadline, [this] { return m_ending || m_passRequested; });
        }
        if (m_ending)
            return;
        const Clock::SteadyTime now = m_clock.steadyNow();
        bool due = m_passRequested;
        if (scheduled && firstPassDue && now >= firstPass) {
            firstPassDue = false;
            due = true;
        }
        if (scheduled && now >= nextFiring) {
            if (fixedRate)
                while (nextFiring <= now)
                    nextFiring += m_schedule.interval;
            due = true;
        }
        if (!due)
            continue;

        m_passRequested = false;
        m_passRunning = true;
        guard.unlock();
        m_pass(m_stop);
        guard.lock();
        m_passRunning = false;
        m_changed.notify_all();
        if (!scheduled)
            return;
        if (!fixedRate) {
            firstPassDue = false;
            nextFiring = m_clock.steadyNow() + m_schedule.interval;
        }
    }
}
