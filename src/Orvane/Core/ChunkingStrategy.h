#pragma once

#include <array>
#include <optional>
#include <string>

// How audio longer than one window is split before decoding.
enum class ChunkingStrategy { none, vad };

inline constexpr std::array<ChunkingStrategy, 2> allChunkingStrategies{ChunkingStrategy::none, ChunkingStrategy::vad};

inline std::string rawValue(ChunkingStrategy strategy)
{
    return strategy == ChunkingStrategy::none ? "none" : "vad";
}

// The strategy of an exact raw value; nothing for any other text.
inline std::optional<ChunkingStrategy> chunkingStrategy(const std::string &rawValue)
{
    if (rawValue == "none")
        return ChunkingStrategy::none;
    if (rawValue == "vad")
        return ChunkingStrategy::vad;
    return std::nullopt;
}
