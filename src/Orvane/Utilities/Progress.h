#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// Thread-safe progress of a piece of work, in units. A child stands for
// `pendingUnitCount` units of its parent: it adds its fraction of them while
// it runs and all of them once it is finished.
class Progress
{
public:
    explicit Progress(std::int64_t totalUnitCount = 0) : m_total(totalUnitCount) {}

    std::int64_t totalUnitCount() const;
    void setTotalUnitCount(std::int64_t count);
    // Own completed units plus the pending units of finished children.
    std::int64_t completedUnitCount() const;
    void setCompletedUnitCount(std::int64_t count);
    void addChild(std::shared_ptr<Progress> child, std::int64_t pendingUnitCount);

    double fractionCompleted() const;
    // True once the total is above zero and every unit of it is complete.
    bool isFinished() const;

private:
    struct Child
    {
        std::shared_ptr<Progress> progress;
        std::int64_t pendingUnitCount;
    };
    mutable std::mutex m_lock; // guards the fields below
    std::int64_t m_total = 0;
    std::int64_t m_completed = 0;
    std::vector<Child> m_children;
};
