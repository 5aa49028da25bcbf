#pragma once

#include <cstdint>

// How a diarizer cuts the audio and clusters its speakers. The member defaults
// are the library's standard configuration.
struct DiarizerConfig
{
    float clusteringThreshold = 0.7f;        // the registry matches below × 1.2 and refines below × 0.8
    float minSpeechDuration = 1.0f;          // seconds of speech that may create a speaker
    float minEmbeddingUpdateDuration = 2.0f; // seconds; kept by the registry for its callers
    float minSilenceGap = 0.5f;              // seconds
    std::int64_t numClusters = -1;
    float minActiveFramesCount = 10.0f; // frames
    bool debugMode = false;             // adds the speaker map and the timings to a result
    float chunkDuration = 10.0f;        // seconds, rounded to whole seconds
    float chunkOverlap = 0.0f;          // seconds, rounded to whole seconds

    static DiarizerConfig defaultConfig() { return {}; }
};
