#pragma once

#include <filesystem>
#include <optional>

// What an audio file says about itself, read with FFmpeg's demuxers.
namespace AudioFileInfo {

// The file's length in seconds; nothing when it cannot be opened as audio or
// states no length.
std::optional<double> duration(const std::filesystem::path &path);

} // namespace AudioFileInfo
