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
} // namespace

std::filesystem::path resolveDataRoot()
{
    std::filesystem::path path = environmentOverride();
    if (path.empty())
        path = Paths::applicationSupportDirectory() / "com.lumora.Lumora";
    return path;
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

std::optional<std::string> whyUnusable(const std::filesystem::path &root)
{
    // The nearest part of the path that exists: the root itself, or the
    // folder it would be made in.
    std::filesystem::path existing = root.empty() ? std::filesystem::path(".") : root;
    struct stat info {};
    while (::stat(existing.c_str(), &info) != 0) {
        if (errno != ENOENT && errno != ENOTDIR)
            return std::string(std::strerror(errno));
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
    return std::nullopt;
}

} // namespace AppPaths
