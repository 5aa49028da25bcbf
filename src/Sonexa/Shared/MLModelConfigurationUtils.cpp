#include "Sonexa/Shared/MLModelConfigurationUtils.h"

#include "Platform/Core/Paths.h"

namespace MLModelConfigurationUtils {

std::filesystem::path defaultModelsDirectory(std::optional<Repo> repo)
{
    std::filesystem::path folder = Paths::applicationSupportDirectory() / "Sonexa" / "Models";
    if (repo)
        folder /= repo->folderName();
    return folder;
}

MLModelConfiguration defaultConfiguration(MLComputeUnits computeUnits)
{
    return MLModelConfiguration{computeUnits, true};
}

} // namespace MLModelConfigurationUtils
