#include "Sonexa/Diarizer/Clustering/RawEmbedding.h"

#include "Sonexa/Diarizer/Offline/Utils/VDSPOperations.h"

RawEmbedding::RawEmbedding(Uuid segmentId, const std::vector<float> &embedding, TimePoint timestamp)
    : RawEmbedding(segmentId, VDSPOperations::l2Normalize(embedding), timestamp, Unchanged{})
{
}

RawEmbedding::RawEmbedding(Uuid segmentId, std::vector<float> embedding, TimePoint timestamp, Unchanged)
    : m_segmentId(segmentId), m_embedding(std::make_shared<const std::vector<float>>(std::move(embedding))),
      m_timestamp(timestamp)
{
}

nlohmann::ordered_json RawEmbedding::toJson() const
{
    nlohmann::ordered_json json;
    json["segmentId"] = m_segmentId.toString();
    json["embedding"] = *m_embedding;
    json["timestamp"] = timeToJson(m_timestamp);
    return json;
}

RawEmbedding RawEmbedding::fromJson(const nlohmann::ordered_json &json)
{
    const auto segmentText = json.at("segmentId").get<std::string>();
    const auto segmentId = Uuid::fromString(segmentText);
    if (!segmentId)
        throw nlohmann::json::other_error::create(501, "segmentId is not a UUID: " + segmentText, &json);
    return RawEmbedding(*segmentId, json.at("embedding").get<std::vector<float>>(), timeFromJson(json.at("timestamp")),
                        Unchanged{});
}

nlohmann::ordered_json timeToJson(Clock::SystemTime time)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

Clock::SystemTime timeFromJson(const nlohmann::ordered_json &json)
{
    const auto nanoseconds = std::chrono::nanoseconds(json.get<std::int64_t>());
    return Clock::SystemTime(std::chrono::duration_cast<Clock::SystemTime::duration>(nanoseconds));
}
