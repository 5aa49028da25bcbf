#pragma once

#include "Platform/ML/MLModelConfiguration.h"
#include "Sonexa/Repo.h"

#include <filesystem>
#include <optional>

// Defaults for keeping and loading models.
namespace MLModelConfigurationUtils {

// "Sonexa/Models" in the user's Application Support folder, followed by the
// repository's cache folder when one is given. Only builds the path.
std::filesystem::path defaultModelsDirectory(std::optional<Repo> repo = std::nullopt);

// A new configuration with the given compute units that allows low-precision
// accumulation on the GPU.
MLModelConfiguration defaultConfiguration(MLComputeUnits computeUnits);

} // namespace MLModelConfigurationUtils
