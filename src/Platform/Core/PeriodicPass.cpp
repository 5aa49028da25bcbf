#include "Platform/Core/PeriodicPass.h"

#include "Platform/Core/CaughtTask.h"

#include <utility>

PeriodicPass::PeriodicPass(Schedule schedule, Pass pass, Clock &clock)
    : m_schedule(std::move(schedule)), m_pass(std::move(pass)), m_clock(clock)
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
    // The loop of a schedule stopped from inside its own pass has ended or ends
    // right after that pass. A pass of runNow() on its own thread is let finish
    // first when the schedule's passes run on the schedule's thread.
    const bool passesOnLoop = !skipsOverlaps();
    while (m_thread.joinable() || (passesOnLoop && m_passThread.joinable())) {
        std::thread finished = std::move(m_thread.joinable() ? m_thread : m_passThread);
        guard.unlock();
        finished.join();
        guard.lock();
        if (m_scheduled)
            return false;
    }
    m_stop.reset();
    m_ending = false;
    m_scheduled = true;
    m_loopRunning = true;
    m_thread = std::thread([this, started = m_clock.steadyNow()] { loop(started); });
    return true;
}

bool PeriodicPass::runNow()
{
    std::unique_lock guard(m_lock);
    if (m_passRunning || m_passRequested)
        return false;
    if (m_scheduled && !skipsOverlaps()) {
        m_passRequested = true;
        guard.unlock();
        m_changed.notify_all();
        return true;
    }
    if (!m_scheduled)
        m_stop.reset();
    launchPass(guard);
    return true;
}

void PeriodicPass::stop()
{
    requestStop();
    // The schedule goes first, so that it launches no pass after this.
    join(m_thread);
    join(m_passThread);
}

void PeriodicPass::requestStop()
{
    {
        std::lock_guard guard(m_lock);
        m_ending = true;
        m_scheduled = false;
        m_passRequested = false;
    }
    m_stop.request();
    m_changed.notify_all();
}

bool PeriodicPass::stopBy(std::chrono::steady_clock::time_point deadline)
{
    requestStop();
    {
        std::unique_lock guard(m_lock);
        if (!m_changed.wait_until(guard, deadline, [this] { return !m_passRunning && !m_loopRunning; }))
            return false;
    }
    // Both threads are at their end. They are joined only while time is left:
    // otherwise the next start() or the destructor joins them.
    if (std::chrono::steady_clock::now() < deadline)
        stop();
    return true;
}

void PeriodicPass::join(std::thread &which)
{
    std::unique_lock guard(m_lock);
    // stop() from inside a pass cannot join its own thread: the thread ends right
    // after the pass, and the next start() or the destructor joins it.
    if (!which.joinable() || which.get_id() == std::this_thread::get_id())
        return;
    std::thread thread = std::move(which);
    guard.unlock();
    thread.join();
}

bool PeriodicPass::skipsOverlaps() const
{
    return m_schedule.rhythm == Rhythm::fixedRate && m_schedule.overlap == Overlap::skip;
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

int PeriodicPass::passesCompleted() const
{
    std::lock_guard guard(m_lock);
    return m_passesCompleted;
}

// A pass that throws has ended all the same: the schedule goes on.
void PeriodicPass::runOnePass()
{
    runCaught("PeriodicPass", [this] { m_pass(m_stop); });
}

// With m_lock held: starts a pass on a thread of its own and collects the thread
// of the previous one, which has ended its pass already.
void PeriodicPass::launchPass(std::unique_lock<std::mutex> &guard)
{
    m_passRequested = false;
    m_passRunning = true;
    std::thread previous = std::exchange(m_passThread, std::thread([this] { runLaunchedPass(); }));
    if (!previous.joinable())
        return;
    guard.unlock();
    previous.join();
    guard.lock();
}

void PeriodicPass::runLaunchedPass()
{
    runOnePass();
    std::lock_guard guard(m_lock);
    m_passRunning = false;
    ++m_passesCompleted;
    m_changed.notify_all();
}

void PeriodicPass::loop(Clock::SteadyTime started)
{
    const bool fixedRate = m_schedule.rhythm == Rhythm::fixedRate;
    bool firstPassDue = !fixedRate || m_schedule.firstDelay < m_schedule.interval;
    Clock::SteadyTime firstPass = started + m_schedule.firstDelay;
    Clock::SteadyTime nextFiring = started + (fixedRate ? m_schedule.interval : m_schedule.firstDelay);

    std::unique_lock guard(m_lock);
    for (;;) {
        const Clock::SteadyTime deadline = firstPassDue ? std::min(firstPass, nextFiring) : nextFiring;
        m_clock.waitUntil(m_changed, guard, deadline, [this] { return m_ending || m_passRequested; });
        if (m_ending) {
            m_loopRunning = false;
            m_changed.notify_all();
            return;
        }
        const Clock::SteadyTime now = m_clock.steadyNow();
        bool due = m_passRequested;
        if (firstPassDue && now >= firstPass) {
            firstPassDue = false;
            due = true;
        }
        if (now >= nextFiring) {
            if (fixedRate)
                while (nextFiring <= now)
                    nextFiring += m_schedule.interval;
            due = true;
        }
        if (!due)
            continue;

        if (skipsOverlaps()) {
            if (!m_passRunning) {
                launchPass(guard);
            } else if (m_schedule.skipped) {
                guard.unlock();
                runCaught("PeriodicPass", m_schedule.skipped);
                guard.lock();
            }
            continue;
        }

        m_passRequested = false;
        m_passRunning = true;
        guard.unlock();
        runOnePass();
        guard.lock();
        m_passRunning = false;
        if (!fixedRate) {
            firstPassDue = false;
            nextFiring = m_clock.steadyNow() + m_schedule.interval;
        }
        ++m_passesCompleted;
        m_changed.notify_all();
    }
}
