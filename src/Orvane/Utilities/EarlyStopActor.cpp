#include "Orvane/Utilities/EarlyStopActor.h"

void EarlyStopActor::set(bool shouldStop, const QUuid &windowId)
{
    std::lock_guard guard(m_lock);
    m_shouldStop[windowId] = shouldStop;
}

bool EarlyStopActor::get(const QUuid &windowId) const
{
    std::lock_guard guard(m_lock);
    const auto found = m_shouldStop.find(windowId);
    return found != m_shouldStop.end() && found->second;
}

std::optional<bool> EarlyStopActor::remove(const QUuid &windowId)
{
    std::lock_guard guard(m_lock);
    const auto found = m_shouldStop.find(windowId);
    if (found == m_shouldStop.end())
        return std::nullopt;
    const bool flag = found->second;
    m_shouldStop.erase(found);
    return flag;
}
