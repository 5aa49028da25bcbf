#include "Audio/ModelFolderStamp.h"

#include "Platform/Core/ConfinedFolder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

namespace fs = std::filesystem;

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
            if (::fstatat(folder.descriptor(), item.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            const bool isFile = S_ISREG(status.st_mode);
            const std::int64_t modified = std::int64_t(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
            m_stamp.m_entries.push_back({prefix + item.name, isFile ? std::uintmax_t(status.st_size) : 0, modified});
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
            } catch (const ConfinedFileError &) {
                // Gone, or replaced since it was listed: stamped as it was seen.
            }
        }
    }

private:
    ModelFolderStamp &m_stamp;
};

ModelFolderStamp ModelFolderStamp::of(const fs::path &folder)
{
    ModelFolderStamp stamp;
    try {
        if (const std::optional<ConfinedFolder> root = ConfinedFolder::openIfPresent(folder))
            Walk(stamp).folder(*root, {}, 0);
    } catch (const ConfinedFileError &) {
        // Unreadable: what was seen, if anything.
    }
    std::sort(stamp.m_entries.begin(), stamp.m_entries.end(),
              [](const Entry &a, const Entry &b) { return a.path < b.path; });
    return stamp;
}
