#pragma once

#include "Platform/Core/RandomAccessSource.h"

#include <filesystem>
#include <memory>
#include <optional>

// What an audio file says about itself, read with FFmpeg's demuxers.
namespace AudioFileInfo {

// The file's length in seconds; nothing when its bytes were read and are no
// audio, or state no length, or nothing is at `path`. A length that could not
// be read throws AudioFileError with the cause of what failed: a read or open
// of the file that failed now (the system's), memory refused, or the codecs
// that could not be loaded (their loader's cause, carried within it); knownCauseOf
// reads it. Such a length is unknown, never "none".
std::optional<double> duration(const std::filesystem::path &path);
// The same for a file read from `source` alone, such as one opened inside a
// confined folder (ConfinedFileSource): the file is never reached by a name.
std::optional<double> duration(std::shared_ptr<RandomAccessSource> source);

} // namespace AudioFileInfo
