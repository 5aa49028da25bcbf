#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

// The memory this process can still take before the machine or its memory
// group runs out: the lower of what the machine has available and what the
// tightest of the process's memory groups leaves below its limit. Used to
// refuse work (a model too large to hold) before it starts, rather than be
// ended by the system halfway through it.
//
// The machine's figure is /proc/meminfo's MemAvailable (free memory and the
// caches the kernel can take back). A memory group's is its limit (cgroup v2
// "memory.max", v1 "memory.limit_in_bytes") less its use ("memory.current",
// "memory.usage_in_bytes") without the file cache it can drop, for the
// process's own group and every group above it.
struct MemoryBudget
{
    // MemTotal.
    std::uint64_t machineBytes = 0;
    // The tightest limit of the process's memory groups, when any sets one.
    std::optional<std::uint64_t> groupLimitBytes;
    // What the process can still have.
    std::uint64_t availableBytes = 0;

    // Read now from /proc and /sys/fs/cgroup. A figure that cannot be read
    // now (a file or folder of the system's whose look or read fails, or a
    // meminfo without MemTotal) throws CausedError naming the file and why,
    // with a cause of the moment (the system's, memory's for ENOMEM): never a
    // figure of 0 bytes. A memory group file that is not there sets no limit.
    static MemoryBudget current();
    // The same, read under `root` laid out as / is ("proc/meminfo",
    // "proc/self/cgroup", "sys/fs/cgroup/..."), so that tests can give any figures.
    static MemoryBudget readUnder(const std::filesystem::path &root);

    // "this machine can give 2.1 GB", with "within its memory group's limit
    // of 3 GB" after it when a group's limit holds the process; the sizes in
    // `units` (ByteCountFormatter's), so that a caller can show them finely
    // enough to tell them from a figure of its own.
    std::string canGiveText(unsigned units = ~0u) const;
};
