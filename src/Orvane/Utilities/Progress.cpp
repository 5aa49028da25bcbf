#include "Orvane/Utilities/Progress.h"

#include <algorithm>

std::int64_t Progress::totalUnitCount() const
{
    std::lock_guard guard(m_lock);
    return m_total;
}

void Progress::setTotalUnitCount(std::int64_t count)
{
    std::lock_guard guard(m_lock);
    m_total = count;
}

std::int64_t Progress::completedUnitCount() const
{
    std::vector<Child> children;
    std::int64_t completed = 0;
    {
        std::lock_guard guard(m_lock);
        children = m_children;
        completed = m_completed;
    }
    for (const Child &child : children)
        if (child.progress->isFinished())
            completed += child.pendingUnitCount;
    return completed;
}

void Progress::setCompletedUnitCount(std::int64_t count)
{
    std::lock_guard guard(m_lock);
    m_completed = count;
}

void Progress::addChild(std::shared_ptr<Progress> child, std::int64_t pendingUnitCount)
{
    std::lock_guard guard(m_lock);
    m_children.push_back({std::move(child), pendingUnitCount});
}

double Progress::fractionCompleted() const
{
    std::vector<Child> children;
    double completed = 0;
    std::int64_t total = 0;
    {
        std::lock_guard guard(m_lock);
        children = m_children;
        completed = static_cast<double>(m_completed);
        total = m_total;
    }
    if (total <= 0)
        return 0;
    for (const Child &child : children)
        completed += static_cast<double>(child.pendingUnitCount) *
                     (child.progress->isFinished() ? 1.0 : child.progress->fractionCompleted());
    return std::min(1.0, completed / static_cast<double>(total));
}

bool Progress::isFinished() const
{
    const std::int64_t total = totalUnitCount();
    return total > 0 && completedUnitCount() >= total;
}
