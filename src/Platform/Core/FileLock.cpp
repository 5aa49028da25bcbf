#include "Platform/Core/FileLock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>

FileLock::FileLock(const std::filesystem::path &file)
{
    m_fd.reset(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!m_fd)
        return;
    int result;
    do {
        result = ::flock(m_fd.get(), LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        m_state = State::locked;
        return;
    }
    m_state = errno == EWOULDBLOCK ? State::heldByAnotherHolder : State::unavailable;
    m_fd.reset();
}
