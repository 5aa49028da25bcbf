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

void to_json(nlohmann::ordered_json &json, const ChunkEmbedding &chunk);
void from_json(const nlohmann::ordered_json &json, ChunkEmbedding &chunk);
