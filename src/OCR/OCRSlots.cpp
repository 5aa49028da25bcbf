#include "OCR/OCRSlots.h"

#include "OCR/OCRStatus.h"
#include "Platform/Core/Console.h"

#include <vector>

OCRSlots &OCRSlots::shared()
{
    static OCRSlots limiter;
    return limiter;
}

OCRSlots::OCRSlots(int maxInFlight, int maxWaiters) : m_maxInFlight(maxInFlight), m_maxWaiters(maxWaiters) {}

bool OCRSlots::acquire()
{
    std::future<bool> granted;
    {
        std::unique_lock guard(m_lock);
        if (m_wedgedCount >= m_maxInFlight)
            return false;
        if (m_inFlight < m_maxInFlight) {
            ++m_inFlight;
            return true;
        }
        if (int(m_waiters.size()) >= m_maxWaiters) {
            guard.unlock();
            Console::print("OCRManager: OCR busy, skipping request");
            return false;
        }
        auto waiter = std::make_shared<std::promise<bool>>();
        granted = waiter->get_future();
        m_waiters.push_back(std::move(waiter));
    }
    return granted.get();
}

void OCRSlots::release(bool wasWedged)
{
    std::shared_ptr<std::promise<bool>> next;
    bool unstalled = false;
    {
        std::lock_guard guard(m_lock);
        if (wasWedged) {
            unstalled = m_wedgedCount == m_maxInFlight;
            --m_wedgedCount;
        }
        if (!m_waiters.empty()) {
            next = std::move(m_waiters.front());
            m_waiters.pop_front();
        } else {
            --m_inFlight;
        }
    }
    if (wasWedged)
        Console::print("OCRManager: Wedged Vision request finally returned");
    if (unstalled)
        OCRStatus::shared().postIsStalled(false);
    if (next)
        next->set_value(true);
}

void OCRSlots::markWedged()
{
    std::deque<std::shared_ptr<std::promise<bool>>> refused;
    {
        std::lock_guard guard(m_lock);
        ++m_wedgedCount;
        if (m_wedgedCount < m_maxInFlight)
            return;
        refused.swap(m_waiters);
    }
    for (auto &waiter : refused)
        waiter->set_value(false);
    Console::print("OCRManager: All OCR slots wedged in Vision, OCR disabled until one returns or the app restarts");
    OCRStatus::shared().postIsStalled(true);
}

int OCRSlots::inFlight() const
{
    std::lock_guard guard(m_lock);
    return m_inFlight;
}

int OCRSlots::wedgedCount() const
{
    std::lock_guard guard(m_lock);
    return m_wedgedCount;
}

int OCRSlots::waiting() const
{
    std::lock_guard guard(m_lock);
    return m_waiters.size();
}
