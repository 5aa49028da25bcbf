#pragma once

#include "Platform/Media/PCMBuffer.h"

#include <cstdint>

namespace PCMBufferExtensions {

// Appends `frameCount` frames of the source's first channel block, from
// `startingFrame`, after the destination's frames. Fails (false, with a log
// line) when the formats differ or the source is too short, and copies only
// what fits when the destination lacks room.
bool appendContents(PCMBuffer &destination, const PCMBuffer &source, std::int64_t startingFrame, std::uint32_t frameCount);

} // namespace PCMBufferExtensions
