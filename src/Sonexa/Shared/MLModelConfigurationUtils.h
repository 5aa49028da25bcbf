#pragma once

#include "Sonexa/Repo.h"

#include <filesystem>
#include <optional>

// Defaults for keeping and loading models.
namespace MLModelConfigurationUtils {

// "Sonexa/Models" in the user's Application Support folder, followed by the
// repository's cache folder when one is given. Only builds the path.
std::filesystem::path defaultModelsDirectory(std::optional<Repo> repo = std::nullopt);

} // namespace MLModelConfigurationUtils
