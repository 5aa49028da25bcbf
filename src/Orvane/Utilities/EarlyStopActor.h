#pragma once

#include <QUuid>

#include <map>
#include <mutex>
#include <optional>

// Stop flags of the windows being decoded, keyed by window identifier. Its
// operations run one at a time.
class EarlyStopActor
{
public:
    void set(bool shouldStop, const QUuid &windowId);
    // The stored flag; false for an identifier without one.
    bool get(const QUuid &windowId) const;
    // Removes the entry and hands back its flag, or nothing when there was none.
    std::optional<bool> remove(const QUuid &windowId);

private:
    mutable std::mutex m_lock; // guards m_shouldStop
    std::map<QUuid, bool> m_shouldStop;
};
