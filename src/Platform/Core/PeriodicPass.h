#pragma once

#include "Platform/Core/Clock.h"
#include "Platform/Core/StopSignal.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// A background pass that repeats on a schedule, on threads that this object owns.
// The schedule's thread sleeps on the clock between passes and wakes at once on
// stop(); a running pass sees the stop through its StopSignal and ends at its next
// safe point. A pass that throws ends there: its reason is said on standard
// error and the schedule goes on. The destructor stops and joins.
//
// Threads: start(), runNow() and stop() are called by the owner, one call at a
// time; stop() may also be called from inside a pass (it then does not wait for
// that pass). The queries may be called from any thread.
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

    // What a fixed-rate firing does when it finds a pass still running.
    enum class Overlap {
        // It runs once as soon as that pass has ended.
        runAfter,
        // It is lost: Schedule::skipped is told at the moment of the firing. Passes
        // then run on a thread of their own, so that the timer keeps its time (and
        // the clock's waits must take time: a ManualClock would race ahead).
        skip,
    };

    struct Schedule
    {
        Clock::Duration firstDelay{};
        Clock::Duration interval{};
        Rhythm rhythm = Rhythm::afterEachPass;
        Overlap overlap = Overlap::runAfter;
        // Called on the schedule's thread for each firing lost under Overlap::skip.
        std::function<void()> skipped;
    };

    // The work of one pass; it checks the signal between its steps and waits
    // through it, so that a stop cuts it short.
    using Pass = std::function<void(const StopSignal &stop)>;

    PeriodicPass(Schedule schedule, Pass pass, Clock &clock = Clock::system());
    ~PeriodicPass();
    PeriodicPass(const PeriodicPass &) = delete;
    PeriodicPass &operator=(const PeriodicPass &) = delete;

    // Starts the schedule; false (and nothing changes) when it runs already. Unless
    // the schedule skips overlaps, a pass of runNow() still running on a thread of
    // its own is waited for first.
    bool start();
    // Runs one pass as soon as possible, outside the schedule: on the schedule's
    // thread when it runs (and its passes run there), else on a thread of its own.
    // False when a pass is running or already asked for.
    bool runNow();
    // Ends the schedule: wakes the wait, asks a running pass to stop and waits for
    // it. Idempotent; start() may be called again afterwards.
    void stop();
    // What stop() does without the wait: the schedule and a running pass are asked
    // to end, so that whatever the pass waits on can be released before stop().
    void requestStop();
    // stop() with its wait bounded: true when the running pass and the
    // schedule's loop have ended by `deadline`, false when not. Their threads
    // are joined only before the deadline; otherwise they are left to end by
    // themselves, for the next start() or the destructor to join. For the
    // owner, not for a pass.
    bool stopBy(std::chrono::steady_clock::time_point deadline);

    bool isScheduled() const;
    // True while a pass runs; a pass started on a thread of its own counts from
    // the moment it is started.
    bool isPassRunning() const;
    // Passes that have ended since this object was made. Under afterEachPass a
    // pass is counted once the time of the next one is fixed.
    int passesCompleted() const;

    // The signal that stop() raises, for a pass that the owner runs on its own
    // thread; start() and runNow() lower it again.
    const StopSignal &stopSignal() const { return m_stop; }
    Clock &clock() const { return m_clock; }

private:
    bool skipsOverlaps() const;
    void loop(Clock::SteadyTime started);
    void launchPass(std::unique_lock<std::mutex> &guard);
    void runLaunchedPass();
    void runOnePass();
    void join(std::thread &thread);

    const Schedule m_schedule;
    const Pass m_pass;
    Clock &m_clock;
    StopSignal m_stop;

    mutable std::mutex m_lock; // guards the fields below
    std::condition_variable m_changed;
    bool m_scheduled = false;
    bool m_passRequested = false;
    bool m_passRunning = false;
    bool m_ending = false; // the schedule's loop ends: stop() was called
    bool m_loopRunning = false; // the schedule's loop has not returned yet
    int m_passesCompleted = 0;
    std::thread m_thread;     // the schedule's loop; it runs the passes unless they skip overlaps
    std::thread m_passThread; // the latest pass run outside the schedule's thread
};
