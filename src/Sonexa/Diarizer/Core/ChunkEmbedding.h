#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// One local speaker's embedding in one chunk; coded as JSON under the field names.
struct ChunkEmbedding
{
    std::string speakerId;
    std::int64_t chunkIndex = 0;
    std::int64_t speakerIndex = 0;
    double startTimeSeconds = 0;
    double endTimeSeconds = 0;
    std::vector<float> embedding256;
    std::vector<double> rho128;

    friend bool operator==(const ChunkEmbedding &, const ChunkEmbedding &) = default;
};

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ChunkEmbedding, speakerId, chunkIndex, speakerIndex, startTimeSeconds,
                                   endTimeSeconds, embedding256, rho128)
