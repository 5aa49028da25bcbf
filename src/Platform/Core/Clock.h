#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// Time and waiting go through a clock so that behaviours built on timeouts and
// periods can be tested in milliseconds with a ManualClock.
class Clock
{
public:
    using SystemTime = std::chrono::system_clock::time_point;
    using SteadyTime = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;
    virtual SystemTime now() const { return std::chrono::system_clock::now(); }
    virtual SteadyTime steadyNow() const { return std::chrono::steady_clock::now(); }
    virtual void sleepFor(Duration duration) { std::this_thread::sleep_for(duration); }

    // Waits on `condition` (whose mutex `lock` holds) until `deadline` or until
    // `done` is true, whichever comes first; returns done(). The waits of the
    // background passes go through here so that a test clock can skip them.
    virtual bool waitUntil(std::condition_variable &condition, std::unique_lock<std::mutex> &lock,
                           SteadyTime deadline, const std::function<bool()> &done)
    {
        return condition.wait_until(lock, deadline, done);
    }

    // The real clock, shared by the whole process.
    static Clock &system()
    {
        static Clock clock;
        return clock;
    }
};

// A clock that only moves when told to. sleepFor() advances it at once.
class ManualClock : public Clock
{
public:
    explicit ManualClock(SystemTime start = SystemTime(std::chrono::seconds(1'700'000'000)))
        : m_system(start), m_steady(SteadyTime(std::chrono::hours(1)))
    {
    }

    SystemTime now() const override
    {
        std::lock_guard guard(m_lock);
        return m_system;
    }
    SteadyTime steadyNow() const override
    {
        std::lock_guard guard(m_lock);
        return m_steady;
    }
    void sleepFor(Duration duration) override { advance(duration); }

    // Moves the clock to the deadline at once unless `done` already holds.
    bool waitUntil(std::condition_variable &, std::unique_lock<std::mutex> &, SteadyTime deadline,
                   const std::function<bool()> &done) override
    {
        if (done())
            return true;
        const SteadyTime now = steadyNow();
        if (deadline > now)
            advance(deadline - now);
        return done();
    }

    void advance(Duration duration)
    {
        std::lock_guard guard(m_lock);
        m_system += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
        m_steady += duration;
    }

private:
    mutable std::mutex m_lock;
    SystemTime m_system;
    SteadyTime m_steady;
};
