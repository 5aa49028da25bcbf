#pragma once

#include <filesystem>

// Where the application keeps everything it records about its user.
namespace AppPaths {

// The data root: $LUMORA_DATA_DIR when set and not empty (taken literally),
// else "com.lumora.Lumora" in the user's application data folder. Resolved and
// created on first use, then the same for the rest of the process.
const std::filesystem::path &dataRoot();

// What dataRoot() resolves to, without creating or caching anything.
std::filesystem::path resolveDataRoot();

} // namespace AppPaths
