#include "Platform/Core/FileTree.h"

#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/FailureCause.h"
#include "Platform/Core/FileDescriptor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// Every folder below the root is opened from the one above it, never through
// a link, and without waiting on anything.
constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

struct DirectoryCloser
{
    void operator()(DIR *folder) const { ::closedir(folder); }
};

// A folder on the walk's way down: which folder it is, by its name in the one
// above, and the folders in it still to be walked. Its descriptor is not held.
struct Level
{
    std::string name;
    dev_t device = 0;
    ino_t inode = 0;
    std::vector<std::string> folders;
};

std::optional<Level> identify(int folder, std::string name)
{
    struct stat status{};
    if (::fstat(folder, &status) != 0 || !S_ISDIR(status.st_mode))
        return std::nullopt;
    return Level{std::move(name), status.st_dev, status.st_ino, {}};
}

bool isSame(int folder, const Level &level)
{
    struct stat status{};
    return ::fstat(folder, &status) == 0 && status.st_dev == level.device && status.st_ino == level.inode;
}

// Reads the open folder `folder` whole: adds the sizes of its plain files to
// `total` and keeps the names of its folders in `level`. The listing has a
// descriptor of its own, closed before the walk goes on. A folder that cannot
// be listed, or whose listing fails on the way, leaves the total partial.
void readFolder(int folder, Level &level, FileTree::Total &total)
{
    try {
        ConfinedFolder::readEntries(folder, level.name, [&](ConfinedEntry &&entry) {
            if (entry.type == ConfinedEntry::Type::file)
                total.bytes += std::int64_t(entry.size);
            else if (entry.type == ConfinedEntry::Type::folder)
                level.folders.push_back(std::move(entry.name));
            return true;
        });
    } catch (const ConfinedFileError &) {
        ++total.unreadFolders;
    }
}

// The folder of `way.back()` reached again from the root's descriptor, name
// by name, each the very folder the walk met there; none when the tree has
// changed on the way meanwhile.
FileDescriptor reopen(int root, const std::vector<Level> &way)
{
    FileDescriptor at(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    for (std::size_t index = 1; at && index < way.size(); ++index) {
        FileDescriptor next(::openat(at.get(), way[index].name.c_str(), folderFlags));
        if (!next || !isSame(next.get(), way[index]))
            return {};
        at = std::move(next);
    }
    return at;
}

} // namespace

FileTree::Total FileTree::totalFileBytes(const std::filesystem::path &root)
{
    Total total;
    std::optional<ConfinedFolder> top;
    try {
        top.emplace(root);
    } catch (const ConfinedFileError &error) {
        // Nothing there, or no folder, holds nothing; a root the system would
        // not open, or a loop of links on its way, may hold anything.
        if (error.kind() != ConfinedFileError::Kind::missing && error.kind() != ConfinedFileError::Kind::notFolder)
            ++total.unreadFolders;
        return total;
    }
    // Depth first, holding only the descriptor of the folder at hand (and the
    // root's): each folder is read whole and closed before the walk goes into
    // one of its folders, and the walk comes back up through "..", which must
    // be the very folder it came from. Descriptors then stay few however deep
    // the tree, where holding one per level would run out of them and leave
    // the rest of a deep tree uncounted.
    FileDescriptor current(::fcntl(top->descriptor(), F_DUPFD_CLOEXEC, 0));
    std::optional<Level> first = current ? identify(current.get(), std::string()) : std::nullopt;
    if (!first) {
        ++total.unreadFolders;
        return total;
    }
    std::vector<Level> way;
    way.push_back(std::move(*first));
    readFolder(current.get(), way.back(), total);
    while (!way.empty()) {
        Level &here = way.back();
        if (!here.folders.empty()) {
            const std::string name = std::move(here.folders.back());
            here.folders.pop_back();
            FileDescriptor inner(::openat(current.get(), name.c_str(), folderFlags));
            // A folder gone since it was listed, or replaced by a link
            // (O_NOFOLLOW says ELOOP of a link at the name), holds nothing of
            // the tree's; one the system would not open may hold anything.
            if (!inner) {
                const int error = errno;
                if (!isNothingThere(error) && error != ELOOP)
                    ++total.unreadFolders;
                continue;
            }
            std::optional<Level> level = identify(inner.get(), name);
            if (!level) {
                ++total.unreadFolders;
                continue;
            }
            current = std::move(inner);
            way.push_back(std::move(*level));
            readFolder(current.get(), way.back(), total);
            continue;
        }
        way.pop_back();
        if (way.empty())
            break;
        FileDescriptor above(::openat(current.get(), "..", folderFlags));
        // A folder moved elsewhere meanwhile has another folder above it: the
        // one the walk came from is reached again from the root.
        if (!above || !isSame(above.get(), way.back()))
            above = reopen(top->descriptor(), way);
        if (!above) {
            // The tree changed under the walk: what is counted so far stands, said as partial.
            ++total.unreadFolders;
            break;
        }
        current = std::move(above);
    }
    return total;
}
