#pragma once

#include "Platform/Clock.h"
#include "Platform/StopSignal.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// A background pass that repeats on a schedule, on one thread that this object
// owns. The thread sleeps on the clock between passes and wakes at once on
// stop(); a running pass sees the stop through its StopSignal and ends at its
// next safe point. The destructor stops and joins.
class PeriodicPass
{
public:
    enum class Rhythm {
        // A timer that fires every `interval` from start() (a late firing fires
        // once and keeps the rhythm), plus one pass `firstDelay` after start()
        // when that comes before the first firing.
        fixedRate,
        // A pass `firstDelay` after start(), then `interval` after each pass ends.
        afterEachPass,
    };

    struct Schedule
    {
        Clock::Duration firstDelay{};
        Clock::Duration interval{};
        Rhythm rhythm = Rhythm::afterEachPass;
    };

    // The work of one pass; it checks the signal between its steps and waits
    // through it, so that a stop cuts it short.
    using Pass = std::function<void(const StopSignal &stop)>;

    PeriodicPass(Schedule schedule, Pass pass, Clock &clock = Clock::system());
    ~PeriodicPass();
    PeriodicPass(const PeriodicPass &) = delete;
    PeriodicPass &operator=(const PeriodicPass &) = delete;

    // Starts the schedule; false (and nothing changes) when it runs already.
    bool start();
    // Runs one pass as soon as possible, outside the schedule: on the schedule's
    // thread when it runs, else on a thread of its own. False when a pass is
    // running or already asked for.
    bool runNow();
    // Ends the schedule: wakes the wait, asks a running pass to stop and waits for
    // it. start() may be called again afterwards.
    void stop();

    bool isScheduled() const;
    bool isPassRunning() const;

    Clock &clock() const { return m_clock; }

private:
    void loop(bool scheduled, Clock::SteadyTime started);
    void joinThread();

    const Schedule m_schedule;
    const Pass m_pass;
    Clock &m_clock;
    StopSignal m_stop;

    mutable std::mutex m_lock; // guards the fields below
    std::condition_variable m_changed;
    bool m_scheduled = false;
    bool m_passRequested = false;
    bool m_passRunning = false;
    bool m_ending = false; // the loop ends: stop() was called
    std::thread m_thread;
};
