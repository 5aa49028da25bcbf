#pragma once

#include "Platform/Media/Image.h"

#include <filesystem>
#include <optional>
#include <vector>

// The real screens that bench/capture-terminal-screens captures, for the chunk
// and frame-store benchmarks.
namespace RealScreens {

// The PNG files in order of name: in the folder LUMORA_BENCH_SCREENS names, else
// in `defaultFolder`. Empty when there are none.
std::vector<std::filesystem::path> files(const std::filesystem::path &defaultFolder);

// The folder files() reads.
std::filesystem::path folder(const std::filesystem::path &defaultFolder);

// A screen as the capture hands it over (BGRA); nothing when the file is no picture.
std::optional<Image> load(const std::filesystem::path &file);

} // namespace RealScreens
