#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Standard input closed for the object's lifetime, as when a program is
// started with `0<&-`: the next descriptor opened is 0. What holds
// descriptor 0 when the object goes is closed, and standard input put back.
class StandardInputClosed
{
public:
    StandardInputClosed() : m_saved(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1))
    {
        ::close(STDIN_FILENO);
    }
    ~StandardInputClosed()
    {
        if (m_saved < 0) {
            ::close(STDIN_FILENO);
            return;
        }
        ::dup2(m_saved, STDIN_FILENO);
        ::close(m_saved);
    }
    StandardInputClosed(const StandardInputClosed &) = delete;
    StandardInputClosed &operator=(const StandardInputClosed &) = delete;

    // What descriptor 0 is now, as fstat sees it; false when it is closed.
    static bool holdsCharacterDevice()
    {
        struct stat status {};
        return ::fstat(STDIN_FILENO, &status) == 0 && S_ISCHR(status.st_mode);
    }

private:
    int m_saved;
};
