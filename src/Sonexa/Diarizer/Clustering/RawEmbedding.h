#pragma once

#include "Platform/Core/Clock.h"
#include "Sonexa/Shared/Uuid.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

// One normalised embedding of a speaker, with the segment it came from and when.
// Its values never change once made, so copies share them.
class RawEmbedding
{
public:
    using TimePoint = Clock::SystemTime;

    // Stores the embedding normalised.
    RawEmbedding(Uuid segmentId, const std::vector<float> &embedding, TimePoint timestamp);

    const Uuid &segmentId() const { return m_segmentId; }
    const std::vector<float> &embedding() const { return *m_embedding; }
    TimePoint timestamp() const { return m_timestamp; }

    // {"segmentId", "embedding", "timestamp"}; decoding takes the values unchanged
    // and throws nlohmann::json::exception for a missing key or a wrong value.
    nlohmann::ordered_json toJson() const;
    static RawEmbedding fromJson(const nlohmann::ordered_json &json);

private:
    struct Unchanged
    {
    };
    RawEmbedding(Uuid segmentId, std::vector<float> embedding, TimePoint timestamp, Unchanged);

    Uuid m_segmentId;
    std::shared_ptr<const std::vector<float>> m_embedding;
    TimePoint m_timestamp;
};

// Times are coded as whole nanoseconds since 1970-01-01 UTC, which keeps them exact.
nlohmann::ordered_json timeToJson(Clock::SystemTime time);
Clock::SystemTime timeFromJson(const nlohmann::ordered_json &json);
