#pragma once

#include "Platform/Core/FileDescriptor.h"

#include <filesystem>

// An exclusive advisory lock (flock) on one file, taken without waiting and
// held while the object lives. The kernel releases it when the process ends,
// however it ends, so a lock file left behind by a crashed process never
// blocks the next one: only a live holder does.
class FileLock
{
public:
    enum class State {
        locked,              // this object holds the lock
        heldByAnotherHolder, // another process (or another open of the file) holds it
        unavailable,         // the file cannot be opened or locked
    };

    // Creates the file (mode 0600) when it is missing and tries the lock once.
    explicit FileLock(const std::filesystem::path &file);

    State state() const { return m_state; }
    bool isLocked() const { return m_state == State::locked; }

    // Keeps the lock for the rest of the process: the object's end no longer
    // releases it; the kernel does when the process has ended.
    void holdUntilExit() { m_fd.release(); }

private:
    FileDescriptor m_fd;
    State m_state = State::unavailable;
};
