#pragma once

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <linux/capability.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// A folder that the calling thread cannot open for as long as this lives, or
// until release(): its mode is taken away and, for a thread of root's (as in
// CI), the capabilities that would override that are dropped from the
// thread's effective set (capabilities are a thread's own). Everything else
// the thread does is as before: files it owns stay open to it. isHeld() says
// whether it took, and why() why not. With `mode` 0400 the folder still opens
// and lists nothing: a look at a name in it fails (EACCES) instead.
class UnreadableFolder
{
public:
    explicit UnreadableFolder(std::filesystem::path folder, mode_t mode = 0) : m_folder(std::move(folder))
    {
        struct stat status{};
        if (::stat(m_folder.c_str(), &status) != 0 || ::chmod(m_folder.c_str(), mode) != 0) {
            m_why = "cannot take the mode of " + m_folder.string() + ": " + std::strerror(errno);
            return;
        }
        m_mode = status.st_mode & 07777;
        m_modeTaken = true;
        if (!capabilities(m_kept)) {
            release();
            return;
        }
        __user_cap_data_struct dropped[2] = {m_kept[0], m_kept[1]};
        for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
            dropped[CAP_TO_INDEX(capability)].effective &= ~CAP_TO_MASK(capability);
        if (!setCapabilities(dropped)) {
            release();
            return;
        }
        m_capabilitiesDropped = true;
        m_held = true;
    }
    ~UnreadableFolder() { release(); }
    UnreadableFolder(const UnreadableFolder &) = delete;
    UnreadableFolder &operator=(const UnreadableFolder &) = delete;

    bool isHeld() const { return m_held; }
    const std::string &why() const { return m_why; }

    // The folder can be opened again.
    void release()
    {
        if (m_capabilitiesDropped)
            m_capabilitiesDropped = !setCapabilities(m_kept);
        if (m_modeTaken)
            m_modeTaken = ::chmod(m_folder.c_str(), m_mode) != 0;
        m_held = false;
    }

private:
    bool capabilities(__user_cap_data_struct (&data)[2])
    {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        if (::syscall(SYS_capget, &header, data) == 0)
            return true;
        m_why = std::string("cannot read the thread's capabilities: ") + std::strerror(errno);
        return false;
    }
    bool setCapabilities(__user_cap_data_struct (&data)[2])
    {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        if (::syscall(SYS_capset, &header, data) == 0)
            return true;
        m_why = std::string("cannot set the thread's capabilities: ") + std::strerror(errno);
        return false;
    }

    std::filesystem::path m_folder;
    mode_t m_mode = 0;
    bool m_modeTaken = false;
    bool m_capabilitiesDropped = false;
    bool m_held = false;
    std::string m_why;
    __user_cap_data_struct m_kept[2] = {};
};
