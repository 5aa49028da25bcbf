#pragma once

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

// A file the system refuses to remove for as long as this lives, or until
// release(): it is made immutable, as `chattr +i` does. Setting the flag needs
// root (as in CI) and a file system that keeps it; isHeld() says whether it
// took, and why() why not.
class UnremovableFile
{
public:
    explicit UnremovableFile(std::filesystem::path file) : m_file(std::move(file)) { m_held = setImmutable(true); }
    ~UnremovableFile() { release(); }
    UnremovableFile(const UnremovableFile &) = delete;
    UnremovableFile &operator=(const UnremovableFile &) = delete;

    bool isHeld() const { return m_held; }
    const std::string &why() const { return m_why; }

    // The file can be removed again.
    void release()
    {
        if (m_held)
            m_held = !setImmutable(false);
    }

private:
    bool setImmutable(bool on)
    {
        const int descriptor = ::open(m_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (descriptor < 0) {
            m_why = std::strerror(errno);
            return false;
        }
        int flags = 0;
        bool done = ::ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
            done = ::ioctl(descriptor, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (!done)
            m_why = "cannot make " + m_file.string() + " immutable: " + std::strerror(errno);
        ::close(descriptor);
        return done;
    }

    std::filesystem::path m_file;
    bool m_held = false;
    std::string m_why;
};
