#include "Security/AppPaths.h"

#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/FileCalls.h"
#include "Platform/Core/FailureCause.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Core/Paths.h"
#include "Security/MediaFileNames.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/stat.h>

namespace AppPaths {
namespace {
std::filesystem::path environmentOverride()
{
    const char *value = std::getenv("LUMORA_DATA_DIR");
    if (!value || !*value)
        return {};
    return value;
}

// `path` from the current folder when it is relative, made whole: no "." or
// ".." component and no trailing separator. A ".." takes away the component
// written before it, as the path reads (a link before it included), so that
// nothing on the way is made or changed: a ".." after a folder that does not
// exist yet would have that folder made and the one above it taken for the
// root. As it is when the current folder cannot be told (it was removed), so
// that the check names it as given.
std::filesystem::path fromCurrentFolder(const std::filesystem::path &path)
{
    std::filesystem::path absolute;
    try {
        absolute = FileIO::absolute(path);
    } catch (const FileError &) {
        return path;
    }
    std::filesystem::path whole = absolute.lexically_normal();
    if (whole.has_relative_path() && !whole.has_filename())
        whole = whole.parent_path();
    return whole;
}

// Where the link `link` points, as it is written in the link.
std::string linkTarget(const std::filesystem::path &link)
{
    try {
        return FileCalls::linkTarget(link).string();
    } catch (const FileError &) {
        return "a place that cannot be read";
    }
}

constexpr std::string_view keyFileName = ".encryption_key";

// The names in `root` that an interrupted write of the key file left to the
// file `key`. The key is written under a temporary name, given its own name
// too, then the temporary name goes: a write stopped before that leaves both
// names to the key file, and both are Lumora's own.
int leftoverKeyNames(const ConfinedFolder &root, const struct stat &key)
{
    int count = 0;
    for (const ConfinedEntry &entry : root.list(std::size_t(1) << 16).entries) {
        if (entry.type != ConfinedEntry::Type::file || !isKeyWriteLeftoverName(entry.name))
            continue;
        const std::optional<struct stat> status = FileCalls::statusIn(root.descriptor(), entry.name, root.path());
        if (status && status->st_dev == key.st_dev && status->st_ino == key.st_ino)
            ++count;
    }
    return count;
}

// Why the file `name` in `root` is no plain file of the root's own alone.
std::optional<std::string> whyNotOwnPlainFile(const ConfinedFolder &root, const char *name)
{
    const std::optional<struct stat> found = FileCalls::statusIn(root.descriptor(), name, root.path());
    if (!found)
        return std::nullopt;
    const struct stat &status = *found;
    if (!S_ISREG(status.st_mode))
        return std::string(name) + " is " + kindOf(status, root.path() / name) + ", not a plain file in the data root";
    // A second name may be any file of the user's, which writing or a mode
    // change here would change too; which of the names is the first cannot be
    // told, so neither is touched.
    nlink_t names = status.st_nlink;
    if (names > 1 && name == keyFileName)
        names -= nlink_t(leftoverKeyNames(root, status));
    if (names > 1)
        return std::string(name) + " has " + (names == 2 ? "a second name" : "other names") + " (" +
               std::to_string(names) + " links), not a file of Lumora's own alone";
    return std::nullopt;
}
} // namespace

std::string kindOf(const struct stat &status, const std::filesystem::path &path)
{
    if (S_ISLNK(status.st_mode))
        return "a link to " + linkTarget(path);
    if (S_ISDIR(status.st_mode))
        return "a folder";
    if (S_ISREG(status.st_mode))
        return "a file";
    if (S_ISFIFO(status.st_mode))
        return "a FIFO";
    if (S_ISSOCK(status.st_mode))
        return "a socket";
    if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode))
        return "a device";
    return "something other than a file";
}

bool isKeyWriteLeftoverName(std::string_view name)
{
    return name.size() == keyFileName.size() + std::string_view(".tmp-").size() + 12 && name.starts_with(keyFileName) &&
           MediaFileNames::isTemporaryName(name);
}

std::optional<std::string> whyStoreFilesUnusable(const std::filesystem::path &root)
{
    try {
        const std::optional<ConfinedFolder> folder = ConfinedFolder::openIfPresent(root);
        if (!folder)
            return std::nullopt;
        for (const char *name : storeFileNames)
            if (std::optional<std::string> why = whyNotOwnPlainFile(*folder, name))
                return why;
    } catch (const ConfinedFileError &error) {
        return error.reason();
    } catch (const FileError &error) {
        return std::string(error.what());
    }
    return std::nullopt;
}

std::optional<std::string> whyMediaFoldersUnusable(const std::filesystem::path &root)
{
    try {
        const std::optional<ConfinedFolder> folder = ConfinedFolder::openIfPresent(root);
        if (!folder)
            return std::nullopt;
        for (const MediaFileNames::Folder media : MediaFileNames::folders) {
            const char *name = MediaFileNames::folderName(media);
            const std::optional<struct stat> status = FileCalls::statusIn(folder->descriptor(), name, folder->path());
            if (status && !S_ISDIR(status->st_mode))
                return std::string(name) + " is " + kindOf(*status, root / name) + ", not a folder in the data root";
        }
    } catch (const ConfinedFileError &error) {
        return error.reason();
    } catch (const FileError &error) {
        return std::string(error.what());
    }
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
    std::optional<FileIO::Status> info;
    try {
        while (!(info = FileIO::statusAt(existing, FileIO::Links::followed))) {
            // A link to nowhere: no folder can be made in its place, and nothing
            // would be kept where it points.
            const std::optional<FileIO::Status> link = FileIO::statusAt(existing, FileIO::Links::notFollowed);
            if (link && link->type == FileIO::Status::Type::link)
                return (existing == root ? std::string("it") : existing.string()) + " is a link to " +
                       linkTarget(existing) + ", which does not exist";
            const std::filesystem::path parent = existing.parent_path();
            if (parent.empty() || parent == existing)
                return std::string(std::strerror(ENOENT));
            existing = parent;
        }
    } catch (const FileError &error) {
        return std::string(std::strerror(error.errorNumber()));
    }
    if (info->type != FileIO::Status::Type::folder)
        return existing.string() + " is a file, not a folder";
    // Only a real try tells: the permission bits, a read-only or virtual file
    // system and access rules all have their say. The probe goes at once.
    if (const std::optional<int> error = FileCalls::whyNoFolderCanBeMadeIn(existing)) {
        const std::string reason = std::strerror(*error);
        if (existing == root)
            return "it cannot be written to (" + reason + ")";
        return "no folder can be made in " + existing.string() + " (" + reason + ")";
    }
    if (existing != root)
        return std::nullopt;
    if (std::optional<std::string> why = whyStoreFilesUnusable(root))
        return why;
    return whyMediaFoldersUnusable(root);
}

} // namespace AppPaths
