#include "Platform/Core/MemoryBudget.h"

#include "Platform/Core/ByteCountFormatter.h"
#include "Platform/Core/FileIO.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <sstream>
#include <vector>

namespace {

// A figure of the system's that could not be read now: the reason, with the
// failed look's cause (the system's, or memory's for ENOMEM), never a figure.
[[noreturn]] void failRead(const std::string &reason, int errorNumber)
{
    throw CausedError("The memory this process can have could not be read: " + reason,
                      causeOfFailedLook(errorNumber));
}

// A kernel file's text; none only when nothing is there (a controller or a
// file this kernel does not have). Any other failure throws (failRead).
std::optional<std::string> readText(const std::filesystem::path &path)
{
    try {
        // The system's figures are a few lines each.
        return FileIO::readTextIfPresent(path, 64 * 1024);
    } catch (const FileError &error) {
        failRead(error.what(), error.errorNumber());
    } catch (const std::bad_alloc &) {
        failRead(path.string() + " could not be read: " + std::strerror(ENOMEM), ENOMEM);
    }
}

// Whether anything is at `path`; a look that fails throws (failRead).
bool isThere(const std::filesystem::path &path)
{
    try {
        return FileIO::exists(path);
    } catch (const FileError &error) {
        failRead(error.what(), error.errorNumber());
    }
}

// Whether a folder is at `path` (a link followed); a look that fails throws (failRead).
bool isFolder(const std::filesystem::path &path)
{
    try {
        const std::optional<FileIO::Status> status = FileIO::statusAt(path, FileIO::Links::followed);
        return status && status->type == FileIO::Status::Type::folder;
    } catch (const FileError &error) {
        failRead(error.what(), error.errorNumber());
    }
}

std::optional<std::uint64_t> number(std::string_view text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.remove_suffix(1);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<std::uint64_t> numberIn(const std::filesystem::path &path)
{
    const std::optional<std::string> text = readText(path);
    return text ? number(*text) : std::nullopt;
}

// The value of `key` in a "key value [unit]" listing (meminfo, memory.stat).
std::optional<std::uint64_t> field(const std::string &text, const std::string &key)
{
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string name;
        std::string value;
        std::string unit;
        words >> name >> value >> unit;
        if (name != key && name != key + ":")
            continue;
        const std::optional<std::uint64_t> parsed = number(value);
        if (!parsed)
            return std::nullopt;
        return unit == "kB" ? *parsed * 1024 : *parsed;
    }
    return std::nullopt;
}

// A limit this high is no limit: v1 writes "no limit" as nearly 2^63.
constexpr std::uint64_t noLimit = std::uint64_t(1) << 60;

struct GroupFiles
{
    const char *limit;
    const char *usage;
    // The file cache the group can drop before it runs out, in memory.stat.
    std::vector<const char *> droppableCache;
};

const GroupFiles version2{"memory.max", "memory.current", {"inactive_file"}};
const GroupFiles version1{"memory.limit_in_bytes", "memory.usage_in_bytes", {"total_inactive_file", "inactive_file"}};

// What the group at `folder` and every group above it, up to `mountRoot`,
// leave below their limits, and the tightest limit; none when none sets one.
struct GroupRoom
{
    std::uint64_t room = std::numeric_limits<std::uint64_t>::max();
    std::optional<std::uint64_t> limit;
};

void addGroups(const std::filesystem::path &mountRoot, std::filesystem::path relative, const GroupFiles &files,
               GroupRoom &into)
{
    // A group inside a container can be named by a path its mount does not
    // show; then only the mount's root is the process's group.
    if (!isFolder(mountRoot / relative))
        relative.clear();
    for (;;) {
        const std::filesystem::path folder = mountRoot / relative;
        const std::optional<std::uint64_t> limit = numberIn(folder / files.limit);
        if (limit && *limit < noLimit) {
            std::uint64_t used = numberIn(folder / files.usage).value_or(0);
            if (const std::optional<std::string> stat = readText(folder / "memory.stat")) {
                for (const char *key : files.droppableCache) {
                    if (const std::optional<std::uint64_t> cache = field(*stat, key)) {
                        used -= std::min(used, *cache);
                        break;
                    }
                }
            }
            into.room = std::min(into.room, *limit - std::min(*limit, used));
            into.limit = std::min(into.limit.value_or(*limit), *limit);
        }
        if (relative.empty())
            return;
        relative = relative.parent_path();
    }
}

} // namespace

MemoryBudget MemoryBudget::current()
{
    return readUnder("/");
}

MemoryBudget MemoryBudget::readUnder(const std::filesystem::path &root)
{
    MemoryBudget budget;
    const std::filesystem::path meminfoPath = root / "proc/meminfo";
    const std::optional<std::string> meminfo = readText(meminfoPath);
    const std::optional<std::uint64_t> total = meminfo ? field(*meminfo, "MemTotal") : std::nullopt;
    // Without the machine's own figures there is no figure to weigh against:
    // never 0 bytes, which would refuse every model as too large.
    if (!total)
        throw CausedError("The memory this process can have could not be read: " + meminfoPath.string() +
                              (meminfo ? " gives no MemTotal" : " is not there"),
                          FailureCause::system);
    budget.machineBytes = *total;
    // Kernels before 3.14 give no MemAvailable; free memory is the nearest.
    budget.availableBytes =
        field(*meminfo, "MemAvailable").value_or(field(*meminfo, "MemFree").value_or(budget.machineBytes));

    GroupRoom groups;
    const std::filesystem::path cgroupRoot = root / "sys/fs/cgroup";
    std::istringstream lines(readText(root / "proc/self/cgroup").value_or(std::string()));
    std::string line;
    while (std::getline(lines, line)) {
        // "hierarchy:controllers:path"; v2's hierarchy is 0 with no controllers.
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::filesystem::path relative = std::filesystem::path(line.substr(second + 1)).relative_path();
        if (line.compare(0, first, "0") == 0 && controllers.empty()) {
            // Mounted alone at the root, or beside the v1 controllers as "unified".
            addGroups(isThere(cgroupRoot / "cgroup.controllers") ? cgroupRoot : cgroupRoot / "unified",
                      relative, version2, groups);
            continue;
        }
        std::istringstream names(controllers);
        std::string name;
        while (std::getline(names, name, ',')) {
            if (name == "memory")
                addGroups(cgroupRoot / "memory", relative, version1, groups);
        }
    }
    if (groups.limit) {
        budget.groupLimitBytes = groups.limit;
        budget.availableBytes = std::min(budget.availableBytes, groups.room);
    }
    return budget;
}

std::string MemoryBudget::canGiveText(unsigned units) const
{
    std::string text = "this machine can give " + ByteCountFormatter::fileString(std::int64_t(availableBytes), units);
    if (groupLimitBytes && *groupLimitBytes < machineBytes)
        text += " within its memory group's limit of " +
                ByteCountFormatter::fileString(std::int64_t(*groupLimitBytes), units);
    return text;
}
