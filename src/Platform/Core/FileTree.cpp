#include "Platform/Core/FileTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

struct FolderCloser
{
    void operator()(DIR *folder) const { ::closedir(folder); }
};
using Folder = std::unique_ptr<DIR, FolderCloser>;

// The folder `name` within the open folder `parent`, without following a link.
Folder openFolder(int parent, const char *name)
{
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    DIR *folder = ::fdopendir(fd);
    if (!folder)
        ::close(fd);
    return Folder(folder);
}

} // namespace

std::int64_t FileTree::totalFileBytes(const std::filesystem::path &root)
{
    std::int64_t total = 0;
    // Depth first: only the folders on the current path are open.
    std::vector<Folder> open;
    if (Folder top = openFolder(AT_FDCWD, root.c_str()))
        open.push_back(std::move(top));
    else if (Folder linked{::opendir(root.c_str())}) // the root itself may be a link to a folder
        open.push_back(std::move(linked));
    while (!open.empty()) {
        DIR *folder = open.back().get();
        const dirent *entry = ::readdir(folder);
        if (!entry) {
            open.pop_back();
            continue;
        }
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        unsigned char type = entry->d_type;
        struct stat info;
        if (type == DT_UNKNOWN || type == DT_REG) {
            if (::fstatat(::dirfd(folder), name, &info, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_UNKNOWN;
            if (type == DT_REG)
                total += std::int64_t(info.st_size);
        }
        if (type == DT_DIR) {
            if (Folder inner = openFolder(::dirfd(folder), name))
                open.push_back(std::move(inner));
        }
    }
    return total;
}
