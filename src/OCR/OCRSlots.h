#pragma once

#include <deque>
#include <future>
#include <memory>
#include <mutex>

// The one limiter of in-process recognition: at most `maxInFlight` requests inside
// the engine (hung ones included) and `maxWaiters` waiting for a slot, in arrival
// order. When every slot is held by an abandoned request, in-process recognition
// is disabled until one of them comes back.
class OCRSlots
{
public:
    static OCRSlots &shared();

    explicit OCRSlots(int maxInFlight = 2, int maxWaiters = 4);

    // Blocks until the caller holds a slot (true) or is refused (false).
    bool acquire();
    // Gives a slot back when the engine call has returned; the slot passes to the
    // oldest waiter when there is one.
    void release(bool wasWedged);
    // Counts a held slot whose request was abandoned while the engine still runs it.
    void markWedged();

    int maxInFlight() const { return m_maxInFlight; }
    int inFlight() const;
    int wedgedCount() const;
    int waiting() const;

private:
    const int m_maxInFlight;
    const int m_maxWaiters;
    mutable std::mutex m_lock; // guards the three fields below
    int m_inFlight = 0;
    int m_wedgedCount = 0;
    std::deque<std::shared_ptr<std::promise<bool>>> m_waiters;
};
