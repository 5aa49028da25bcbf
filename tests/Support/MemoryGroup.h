#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

// A memory group (cgroup) of its own for a test's child process, made below
// this process's own group so that whatever limits hold there still hold:
// the v1 memory controller's, or a v2 group whose parent hands the memory
// controller down. Removed when it goes (once no process is left in it).
// Making one needs the right to write in this process's group (root, or a
// delegated group).
class MemoryGroup
{
public:
    // A group without a limit of its own; none, with why in `failure`, where
    // none can be made here.
    static std::optional<MemoryGroup> make(std::string *failure);

    // The group at `folder` that another process made, say its parent
    // test's: left in place when this goes.
    static MemoryGroup at(const std::filesystem::path &folder);

    MemoryGroup(MemoryGroup &&other) noexcept;
    MemoryGroup &operator=(MemoryGroup &&) = delete;
    ~MemoryGroup();

    const std::filesystem::path &folder() const { return m_folder; }

    // Moves the calling process into the group: what it takes from then on
    // is charged there. Throws std::runtime_error.
    void join() const;
    // Sets the most the group may be charged: past it, the kernel ends a
    // process of the group that cannot be given more. Throws std::runtime_error.
    void setLimit(std::uint64_t bytes) const;

private:
    MemoryGroup(std::filesystem::path folder, bool version2, bool owned);

    std::filesystem::path m_folder;
    bool m_version2 = false;
    // Whether this made the group, and removes it.
    bool m_owned = false;
};
