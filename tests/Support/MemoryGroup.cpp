#include "Support/MemoryGroup.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace fs = std::filesystem;

namespace {

// Writes `text` to a control file in one write; why it failed, or nothing.
std::optional<std::string> writeControl(const fs::path &file, const std::string &text)
{
    const int descriptor = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (descriptor < 0)
        return file.string() + ": " + std::strerror(errno);
    const bool written = ::write(descriptor, text.data(), text.size()) == ssize_t(text.size());
    const int error = errno;
    ::close(descriptor);
    if (!written)
        return file.string() + ": " + std::strerror(error);
    return std::nullopt;
}

struct OwnGroup
{
    fs::path folder;
    bool version2 = false;
};

// This process's memory group, from the "N:controllers:path" lines of
// /proc/self/cgroup: v1's memory controller first, else the v2 group when
// its parent hands the memory controller down to groups below it.
std::optional<OwnGroup> ownGroup(std::string *failure)
{
    std::ifstream lines("/proc/self/cgroup");
    std::string line;
    std::optional<fs::path> version2Path;
    while (std::getline(lines, line)) {
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const fs::path relative = fs::path(line.substr(second + 1)).relative_path();
        if (line.compare(0, first, "0") == 0 && controllers.empty()) {
            version2Path = relative;
            continue;
        }
        std::istringstream names(controllers);
        std::string name;
        const fs::path mount = "/sys/fs/cgroup/memory";
        while (std::getline(names, name, ',')) {
            if (name == "memory" && fs::exists(mount / "memory.limit_in_bytes"))
                return OwnGroup{fs::is_directory(mount / relative) ? mount / relative : mount, false};
        }
    }
    if (version2Path) {
        const fs::path mount = fs::exists("/sys/fs/cgroup/cgroup.controllers") ? "/sys/fs/cgroup" : "/sys/fs/cgroup/unified";
        const fs::path folder = mount / *version2Path;
        std::ifstream control(folder / "cgroup.subtree_control");
        std::string delegated;
        std::getline(control, delegated);
        if (delegated.find("memory") != std::string::npos)
            return OwnGroup{folder, true};
        *failure = folder.string() + " hands no memory controller to groups below it";
        return std::nullopt;
    }
    *failure = "this process is in no memory group";
    return std::nullopt;
}

} // namespace

std::optional<MemoryGroup> MemoryGroup::make(std::string *failure)
{
    const std::optional<OwnGroup> own = ownGroup(failure);
    if (!own)
        return std::nullopt;
    static std::atomic<int> made{0};
    const fs::path folder = own->folder / ("lumora-test-" + std::to_string(::getpid()) + "-" + std::to_string(made++));
    if (::mkdir(folder.c_str(), 0755) != 0) {
        *failure = "cannot make a memory group: " + folder.string() + ": " + std::strerror(errno);
        return std::nullopt;
    }
    MemoryGroup group(folder, own->version2, true);
    // No swap to spill into: past its limit a process of the group ends.
    if (own->version2 && fs::exists(folder / "memory.swap.max"))
        writeControl(folder / "memory.swap.max", "0");
    return group;
}

MemoryGroup MemoryGroup::at(const fs::path &folder)
{
    return MemoryGroup(folder, fs::exists(folder / "memory.max"), false);
}

MemoryGroup::MemoryGroup(fs::path folder, bool version2, bool owned)
    : m_folder(std::move(folder)), m_version2(version2), m_owned(owned)
{
}

MemoryGroup::MemoryGroup(MemoryGroup &&other) noexcept
    : m_folder(std::exchange(other.m_folder, fs::path())), m_version2(other.m_version2), m_owned(other.m_owned)
{
}

MemoryGroup::~MemoryGroup()
{
    if (m_owned && !m_folder.empty())
        ::rmdir(m_folder.c_str());
}

void MemoryGroup::join() const
{
    if (const std::optional<std::string> refused = writeControl(m_folder / "cgroup.procs", "0"))
        throw std::runtime_error(*refused);
}

void MemoryGroup::setLimit(std::uint64_t bytes) const
{
    const fs::path file = m_folder / (m_version2 ? "memory.max" : "memory.limit_in_bytes");
    if (const std::optional<std::string> refused = writeControl(file, std::to_string(bytes)))
        throw std::runtime_error(*refused);
}
