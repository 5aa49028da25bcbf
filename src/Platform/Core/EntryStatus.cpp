#include "Platform/Core/EntryStatus.h"

#include "Platform/Core/FileCalls.h"

#include <sys/stat.h>

namespace {

std::int64_t nanoseconds(const struct timespec &time)
{
    return std::int64_t(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

EntryStatus statusOf(const struct stat &status)
{
    EntryStatus entry;
    entry.mode = unsigned(status.st_mode);
    entry.size = std::uint64_t(status.st_size);
    entry.device = std::uint64_t(status.st_dev);
    entry.inode = std::uint64_t(status.st_ino);
    entry.links = std::uint64_t(status.st_nlink);
    entry.owner = unsigned(status.st_uid);
    entry.modified = nanoseconds(status.st_mtim);
    entry.changed = nanoseconds(status.st_ctim);
    return entry;
}

} // namespace

bool EntryStatus::isFile() const
{
    return S_ISREG(mode);
}

bool EntryStatus::isFolder() const
{
    return S_ISDIR(mode);
}

EntryStatus EntryStatus::of(int descriptor, const std::filesystem::path &path)
{
    return statusOf(FileCalls::statusOf(descriptor, path));
}

std::optional<EntryStatus> EntryStatus::at(int folder, const std::string &name, const std::filesystem::path &path)
{
    // Named in messages by `path`, which already ends in `name`.
    const std::optional<struct stat> status = FileCalls::statusIn(folder, name, path.parent_path());
    if (!status)
        return std::nullopt;
    return statusOf(*status);
}
