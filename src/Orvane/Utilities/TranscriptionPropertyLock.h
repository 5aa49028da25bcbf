#pragma once

#include "Orvane/Utilities/UnfairLock.h"

#include <memory>

// One value guarded by its own lock. Copies share the lock; a wrapper made
// from a decoded value gets a fresh one. A change in place is a locked read
// followed by a separate locked write.
template<typename Value>
class TranscriptionPropertyLock
{
public:
    explicit TranscriptionPropertyLock(Value wrappedValue = Value()) : m_value(std::move(wrappedValue)) {}

    Value get() const
    {
        return m_lock->withLock([&] { return m_value; });
    }
    void set(Value value)
    {
        m_lock->withLock([&] { m_value = std::move(value); });
    }
    template<typename Change>
    void modify(Change &&change)
    {
        Value copy = get();
        change(copy);
        set(std::move(copy));
    }
    // Runs the reader on the value while the lock is held (used for encoding).
    template<typename Reader>
    auto read(Reader &&reader) const
    {
        return m_lock->withLock([&] { return reader(m_value); });
    }
    bool sharesLockWith(const TranscriptionPropertyLock &other) const { return m_lock == other.m_lock; }

private:
    std::shared_ptr<UnfairLock> m_lock = std::make_shared<UnfairLock>();
    Value m_value;
};
