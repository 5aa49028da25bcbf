#pragma once

#include <cstdint>
#include <vector>

// A piece of the audio cut by the voice-activity chunker.
struct AudioChunk
{
    std::int64_t seekOffsetIndex = 0;
    std::vector<float> audioSamples;
};
