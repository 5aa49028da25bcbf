#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

// A small tmpfs of the test's own, filled and freed on demand: a real full
// disk. Mounting needs root (as in CI); without it the test skips. `options`
// are tmpfs's own ("size=4m,nr_inodes=16" for one that also runs out of files).
class SmallFileSystem
{
public:
    explicit SmallFileSystem(const std::string &folder, const std::string &options = "size=4m") : m_folder(folder)
    {
        std::filesystem::create_directories(folder);
        m_mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    }
    ~SmallFileSystem()
    {
        if (m_mounted)
            ::umount2(m_folder.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem &) = delete;
    SmallFileSystem &operator=(const SmallFileSystem &) = delete;

    bool isMounted() const { return m_mounted; }
    // One file takes what is left, down to the last byte: every later write
    // that needs more room fails for want of space.
    void fill() const
    {
        const int file = ::open((m_folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ASSERT_GE(file, 0) << std::strerror(errno);
        const std::vector<char> chunk(64 * 1024, 'x');
        for (std::size_t size : {chunk.size(), std::size_t(4096), std::size_t(1)})
            while (::write(file, chunk.data(), size) > 0) {
            }
        ::close(file);
    }
    void free() const { std::filesystem::remove(m_folder + "/filler"); }

private:
    std::string m_folder;
    bool m_mounted = false;
};
