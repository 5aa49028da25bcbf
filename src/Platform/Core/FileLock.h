#pragma once

#include "Platform/Core/FileDescriptor.h"

#include <filesystem>
#include <string>

// An exclusive advisory lock (flock) on one file, taken without waiting and
// held while the object lives. The kernel releases it when the process ends,
// however it ends, so a lock file left behind by a crashed process never
// blocks the next one: only a live holder does.
//
// The lock file is the folder's own: a link in its place, or a file that has
// another name too (which may be any of the user's files), is refused by its
// name and never opened, so that no lock is taken through it unseen and no
// file of the user's is held.
class FileLock
{
public:
    enum class State {
        locked,              // this object holds the lock
        heldByAnotherHolder, // another process (or another open of the file) holds it
        unavailable,         // the file cannot be opened or locked (failure() says why)
        refused,             // something else than a file of the folder's own alone is at its name
    };

    // Creates the file (mode 0600, anew) when it is missing and tries the lock once.
    explicit FileLock(const std::filesystem::path &file);

    State state() const { return m_state; }
    bool isLocked() const { return m_state == State::locked; }
    // Why the file was refused, in one line naming it ("lumora.lock is a
    // link, not a plain file"); empty unless refused.
    const std::string &refusal() const { return m_refusal; }

    // Why the lock could not be taken, in one line naming the file and the
    // system's reason ("/data/lumora.lock cannot be opened: Too many open
    // files"); empty unless unavailable. Whether another process holds the
    // lock is unknown then: the lock was never asked for.
    const std::string &failure() const { return m_failure; }
    // The system's error number behind failure(); 0 when it gave none.
    int errorNumber() const { return m_errorNumber; }

    // Keeps the lock for the rest of the process: the object's end no longer
    // releases it; the kernel does when the process has ended.
    void holdUntilExit() { m_fd.release(); }

private:
    FileDescriptor m_fd;
    State m_state = State::unavailable;
    std::string m_refusal;
    std::string m_failure;
    int m_errorNumber = 0;
};
