#include "Sonexa/Diarizer/Core/ChunkEmbedding.h"

void to_json(nlohmann::ordered_json &json, const ChunkEmbedding &chunk)
{
    json = nlohmann::ordered_json{{"speakerId", chunk.speakerId},
                                  {"chunkIndex", chunk.chunkIndex},
                                  {"speakerIndex", chunk.speakerIndex},
                                  {"startTimeSeconds", chunk.startTimeSeconds},
                                  {"endTimeSeconds", chunk.endTimeSeconds},
                                  {"embedding256", chunk.embedding256},
                                  {"rho128", chunk.rho128}};
}

void from_json(const nlohmann::ordered_json &json, ChunkEmbedding &chunk)
{
    json.at("speakerId").get_to(chunk.speakerId);
    json.at("chunkIndex").get_to(chunk.chunkIndex);
    json.at("speakerIndex").get_to(chunk.speakerIndex);
    json.at("startTimeSeconds").get_to(chunk.startTimeSeconds);
    json.at("endTimeSeconds").get_to(chunk.endTimeSeconds);
    json.at("embedding256").get_to(chunk.embedding256);
    json.at("rho128").get_to(chunk.rho128);
}
