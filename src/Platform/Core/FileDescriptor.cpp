#include "Platform/Core/FileDescriptor.h"

#include <sys/stat.h>

#include <cerrno>
#include <unistd.h>

FileDescriptor &FileDescriptor::operator=(FileDescriptor &&other) noexcept
{
    if (this != &other)
        reset(std::exchange(other.m_fd, -1));
    return *this;
}

void FileDescriptor::reset(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

bool FileDescriptor::close()
{
    return ::close(std::exchange(m_fd, -1)) == 0;
}

bool FileDescriptor::writeAll(int fd, const Bytes &bytes)
{
    return writeAll(fd, bytes.data(), bytes.size());
}

bool FileDescriptor::writeAll(int fd, const std::uint8_t *data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t wrote = ::write(fd, data + done, size - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0)
            return false;
        // A write that takes nothing would repeat for ever.
        if (wrote == 0) {
            errno = EIO;
            return false;
        }
        done += std::size_t(wrote);
    }
    return true;
}

std::string fileKindOf(mode_t mode)
{
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISLNK(mode))
        return "a link";
    if (S_ISREG(mode))
        return "a plain file";
    return "something other than a file";
}
