#pragma once

#include <mutex>

// A plain, non-recursive lock with a body-running helper; the lock is
// released when the body returns or throws.
class UnfairLock
{
public:
    template<typename Body>
    auto withLock(Body &&body) -> decltype(body())
    {
        std::lock_guard guard(m_lock);
        return body();
    }

private:
    std::mutex m_lock;
};
