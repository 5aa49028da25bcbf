#include "Security/AppPaths.h"

#include "Platform/Core/FileIO.h"
#include "Platform/Core/Paths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace AppPaths {
namespace {
std::filesystem::path environmentOverride()
{
    const char *value = std::getenv("LUMORA_DATA_DIR");
    if (!value || !*value)
        return {};
    return value;
}

// `path` from the current folder when it is relative; as it is when that
// folder cannot be told (it was removed), so that the check names it as given.
std::filesystem::path fromCurrentFolder(const std::filesystem::path &path)
{
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return error ? path : absolute;
}

// Where the link `link` points, as it is written in the link.
std::string linkTarget(const std::filesystem::path &link)
{
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(link, error);
    return error ? std::string("a place that cannot be read") : target.string();
}

// What lies at `file` when it is not a plain file, in a few words ("a link
// to /b", "a FIFO"); nothing when it is one, or when nothing is there.
std::optional<std::string> whyNotPlainFile(const std::filesystem::path &file)
{
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0)
        return std::nullopt;
    if (S_ISLNK(info.st_mode))
        return "a link to " + linkTarget(file);
    if (S_ISDIR(info.st_mode))
        return std::string("a folder");
    if (S_ISFIFO(info.st_mode))
        return std::string("a FIFO");
    if (S_ISSOCK(info.st_mode))
        return std::string("a socket");
    if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode))
        return std::string("a device");
    if (!S_ISREG(info.st_mode))
        return std::string("something other than a file");
    return std::nullopt;
}
} // namespace

std::optional<std::string> whyStoreFilesUnusable(const std::filesystem::path &root)
{
    for (const char *name : storeFileNames)
        if (const std::optional<std::string> what = whyNotPlainFile(root / name))
            return std::string(name) + " is " + *what + ", not a plain file in the data root";
    return std::nullopt;
}

std::filesystem::path resolveDataRoot()
{
    std::filesystem::path path = environmentOverride();
    if (path.empty())
        path = Paths::applicationSupportDirectory() / "com.lumora.Lumora";
    return fromCurrentFolder(path);
}

const std::filesystem::path &dataRoot()
{
    static const std::filesystem::path root = [] {
        std::filesystem::path path = resolveDataRoot();
        // Private to the user: other users may not even list what is recorded.
        FileIO::createPrivateDirectories(path);
        return path;
    }();
    return root;
}

std::optional<std::string> whyUnusable(const std::filesystem::path &given)
{
    const std::filesystem::path root = fromCurrentFolder(given.empty() ? std::filesystem::path(".") : given);
    // The nearest part of the path that exists: the root itself, or the
    // folder it would be made in.
    std::filesystem::path existing = root;
    struct stat info {};
    while (::stat(existing.c_str(), &info) != 0) {
        if (errno != ENOENT && errno != ENOTDIR)
            return std::string(std::strerror(errno));
        // A link to nowhere: no folder can be made in its place, and nothing
        // would be kept where it points.
        struct stat link {};
        if (::lstat(existing.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
            return (existing == root ? std::string("it") : existing.string()) + " is a link to " +
                   linkTarget(existing) + ", which does not exist";
        const std::filesystem::path parent = existing.parent_path();
        if (parent.empty() || parent == existing)
            return std::string(std::strerror(ENOENT));
        existing = parent;
    }
    if (!S_ISDIR(info.st_mode))
        return existing.string() + " is a file, not a folder";
    // Only a real try tells: the permission bits, a read-only or virtual file
    // system and access rules all have their say. The probe goes at once.
    std::string probe = (existing / ".lumora-write-check-XXXXXX").string();
    if (::mkdtemp(probe.data()) == nullptr) {
        const std::string reason = std::strerror(errno);
        if (existing == root)
            return "it cannot be written to (" + reason + ")";
        return "no folder can be made in " + existing.string() + " (" + reason + ")";
    }
    ::rmdir(probe.c_str());
    if (existing == root)
        return whyStoreFilesUnusable(root);
    return std::nullopt;
}

} // namespace AppPaths
