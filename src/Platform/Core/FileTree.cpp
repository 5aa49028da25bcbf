#include "Platform/Core/FileTree.h"

#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/FileDescriptor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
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
// descriptor of its own, closed before the walk goes on.
void readFolder(int folder, Level &level, std::int64_t &total)
{
    FileDescriptor listed(::openat(folder, ".", folderFlags));
    if (!listed)
        return;
    const std::unique_ptr<DIR, DirectoryCloser> entries(::fdopendir(listed.get()));
    if (!entries)
        return;
    listed.release(); // the listing owns it now
    while (const dirent *entry = ::readdir(entries.get())) {
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN || type == DT_REG) {
            struct stat status{};
            if (::fstatat(::dirfd(entries.get()), name, &status, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISREG(status.st_mode) ? DT_REG : DT_UNKNOWN;
            if (type == DT_REG)
                total += std::int64_t(status.st_size);
        }
        if (type == DT_DIR)
            level.folders.emplace_back(name);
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

std::int64_t FileTree::totalFileBytes(const std::filesystem::path &root)
{
    std::optional<ConfinedFolder> top;
    try {
        top.emplace(root);
    } catch (const ConfinedFileError &) {
        return 0;
    }
    std::int64_t total = 0;
    // Depth first, holding only the descriptor of the folder at hand (and the
    // root's): each folder is read whole and closed before the walk goes into
    // one of its folders, and the walk comes back up through "..", which must
    // be the very folder it came from. Descriptors then stay few however deep
    // the tree, where holding one per level would run out of them and leave
    // the rest of a deep tree uncounted.
    FileDescriptor current(::fcntl(top->descriptor(), F_DUPFD_CLOEXEC, 0));
    if (!current)
        return 0;
    std::vector<Level> way;
    if (std::optional<Level> level = identify(current.get(), std::string()))
        way.push_back(std::move(*level));
    else
        return 0;
    readFolder(current.get(), way.back(), total);
    while (!way.empty()) {
        Level &here = way.back();
        if (!here.folders.empty()) {
            const std::string name = std::move(here.folders.back());
            here.folders.pop_back();
            FileDescriptor inner(::openat(current.get(), name.c_str(), folderFlags));
            if (!inner)
                continue;
            std::optional<Level> level = identify(inner.get(), name);
            if (!level)
                continue;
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
        if (!above)
            break; // the tree changed under the walk: what is counted so far stands
        current = std::move(above);
    }
    return total;
}
