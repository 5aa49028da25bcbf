#pragma once

#include "Orvane/Core/TranscriptionTimings.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What a caller's progress callback receives while a window decodes.
struct TranscriptionProgress
{
    TranscriptionTimings timings;
    std::string text;
    std::vector<std::int64_t> tokens;
    std::optional<float> temperature;
    std::optional<float> avgLogprob;
    std::optional<float> compressionRatio;
    std::int64_t windowId = 0;
};
