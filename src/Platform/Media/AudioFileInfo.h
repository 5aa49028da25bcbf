#pragma once

#include "Platform/Core/RandomAccessSource.h"

#include <filesystem>
#include <memory>
#include <optional>

// What an audio file says about itself, read with FFmpeg's demuxers.
namespace AudioFileInfo {

// The file's length in seconds; nothing when it cannot be opened as audio or
// states no length.
std::optional<double> duration(const std::filesystem::path &path);
// The same for a file read from `source` alone, such as one opened inside a
// confined folder (ConfinedFileSource): the file is never reached by a name.
std::optional<double> duration(std::shared_ptr<RandomAccessSource> source);

} // namespace AudioFileInfo
