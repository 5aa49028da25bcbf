#include "Sonexa/Shared/MLModelConfigurationUtils.h"

#include "Platform/Paths.h"

namespace MLModelConfigurationUtils {

std::filesystem::path defaultModelsDirectory(std::optional<Repo> repo)
{
    std::filesystem::path folder = Paths::applicationSupportDirectory() / "Sonexa" / "Models";
    if (repo)
        folder /= repo->folderName();
    return folder;
}

} // namespace MLModelConfigurationUtils
