#pragma once

#include "Sonexa/Diarizer/Core/ChunkEmbedding.h"
#include "Sonexa/Diarizer/Core/PipelineTimings.h"
#include "Sonexa/Diarizer/Core/TimedSpeakerSegment.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

// What one diarization found. The speaker map and the timings are filled in debug mode only.
struct DiarizationResult
{
    std::vector<TimedSpeakerSegment> segments;
    std::optional<std::map<std::string, std::vector<float>>> speakerDatabase; // speaker id to current embedding
    std::optional<std::vector<ChunkEmbedding>> chunkEmbeddings;
    std::optional<PipelineTimings> timings;
};
