#include "Audio/ModelFolderStamp.h"

#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/FailureCause.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

namespace fs = std::filesystem;

namespace {

std::int64_t nanoseconds(const struct timespec &time)
{
    return std::int64_t(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

} // namespace

ModelFolderStamp::Entry ModelFolderStamp::entryOf(std::string path, const struct stat &status)
{
    // A folder's size says nothing of what it holds; its entries and times do.
    const bool isFile = S_ISREG(status.st_mode);
    return {std::move(path),
            unsigned(status.st_mode),
            isFile ? std::uintmax_t(status.st_size) : 0,
            std::uint64_t(status.st_dev),
            std::uint64_t(status.st_ino),
            nanoseconds(status.st_mtim),
            nanoseconds(status.st_ctim)};
}

// Adds every entry of a folder, then walks into its folders, until a bound is met.
class ModelFolderStamp::Walk
{
public:
    explicit Walk(ModelFolderStamp &stamp) : m_stamp(stamp) {}

    void folder(const ConfinedFolder &folder, const std::string &prefix, int depth)
    {
        const std::size_t room = mostEntries - m_stamp.m_entries.size();
        const ConfinedFolder::Listing listing = folder.list(room);
        m_stamp.m_isCut = m_stamp.m_isCut || listing.isCut;
        std::vector<std::string> folders;
        for (const ConfinedEntry &item : listing.entries) {
            // Asked of the entry itself, relative to the folder walked: a link is never followed.
            struct stat status{};
            if (::fstatat(folder.descriptor(), item.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
                // Gone since it was listed is what the folder holds; any other failure is not.
                m_stamp.m_isWhole = m_stamp.m_isWhole && isNothingThere(errno);
                continue;
            }
            m_stamp.m_entries.push_back(entryOf(prefix + item.name, status));
            if (S_ISDIR(status.st_mode))
                folders.push_back(item.name);
        }
        for (const std::string &name : folders) {
            if (depth == deepestFolder || m_stamp.m_entries.size() == mostEntries) {
                m_stamp.m_isCut = true;
                return;
            }
            try {
                this->folder(folder.folder(name), prefix + name + "/", depth + 1);
            } catch (const ConfinedFileError &error) {
                // Gone, or replaced since it was listed: stamped as it was seen.
                m_stamp.m_isWhole = m_stamp.m_isWhole && !isOfTheMoment(causeOf(error));
            }
        }
    }

private:
    ModelFolderStamp &m_stamp;
};

ModelFolderStamp ModelFolderStamp::of(const fs::path &folder, const Clock &clock)
{
    ModelFolderStamp empty;
    try {
        if (const std::optional<ConfinedFolder> root = ConfinedFolder::openIfPresent(folder))
            return of(*root, clock);
    } catch (const ConfinedFileError &error) {
        // Unreadable: stamped as empty.
        empty.m_isWhole = !isOfTheMoment(causeOf(error));
    }
    empty.m_takenAt = clock.steadyNow();
    return empty;
}

ModelFolderStamp ModelFolderStamp::of(const ConfinedFolder &folder, const Clock &clock)
{
    ModelFolderStamp stamp;
    // Taken before the folder is looked at: what it says held at least from then.
    stamp.m_takenAt = clock.steadyNow();
    // The folder itself: another folder renamed into its place is another inode.
    struct stat status{};
    if (::fstat(folder.descriptor(), &status) == 0)
        stamp.m_folder = entryOf({}, status);
    else
        stamp.m_isWhole = false;
    try {
        Walk(stamp).folder(folder, {}, 0);
    } catch (const ConfinedFileError &error) {
        // Unreadable: what was seen, if anything.
        stamp.m_isWhole = stamp.m_isWhole && !isOfTheMoment(causeOf(error));
    }
    std::sort(stamp.m_entries.begin(), stamp.m_entries.end(),
              [](const Entry &a, const Entry &b) { return a.path < b.path; });
    return stamp;
}

bool ModelFolderStamp::isSteadySince(const ModelFolderStamp &earlier) const
{
    return *this == earlier && m_takenAt - earlier.m_takenAt >= settlingTime;
}
