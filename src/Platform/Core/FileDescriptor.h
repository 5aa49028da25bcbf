#pragma once

#include "Platform/Core/Bytes.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <utility>

// An open file descriptor, closed when its owner goes.
class FileDescriptor
{
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    FileDescriptor(FileDescriptor &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    FileDescriptor &operator=(FileDescriptor &&other) noexcept;
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    ~FileDescriptor() { reset(); }

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    // Gives up the descriptor without closing it: it stays open until the process ends.
    int release() { return std::exchange(m_fd, -1); }
    // Closes the descriptor held so far and takes `fd`.
    void reset(int fd = -1);
    // Closes now and reports what close() reported, so that a failed write-back
    // is not lost: false with errno set when it failed.
    bool close();

    // Writes all of `bytes` to `fd`, going on after partial and interrupted
    // writes. False with errno set when a write fails or the other end is gone.
    static bool writeAll(int fd, const Bytes &bytes);
    static bool writeAll(int fd, const std::uint8_t *data, std::size_t size);

private:
    int m_fd = -1;
};

// What a file of this mode (st_mode) is, in words: "a FIFO", "a device",
// "a socket", "a folder", "a link", "a plain file".
std::string fileKindOf(mode_t mode);
