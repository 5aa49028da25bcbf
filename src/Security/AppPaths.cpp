#include "Security/AppPaths.h"

#include "Platform/Core/FileIO.h"
#include "Platform/Core/Paths.h"

#include <cstdlib>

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

} // namespace AppPaths
