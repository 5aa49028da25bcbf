#pragma once

#include "Platform/Core/Clock.h"
#include "Sonexa/Diarizer/Clustering/RawEmbedding.h"
#include "Sonexa/Shared/Uuid.h"

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

class SendableSpeaker;

// One registered speaker: a voiceprint (the normalised mean of its last raw
// embeddings, pulled toward each embedding that refines it), its total speech and
// a bounded history of raw embeddings. Two speakers are equal when their ids are.
class Speaker
{
public:
    using TimePoint = Clock::SystemTime;
    static constexpr std::size_t maxRawEmbeddings = 50;

    // What a new speaker is made with; absent values take their defaults.
    struct Options
    {
        std::optional<std::string> id;   // a new random UUID text when absent
        std::optional<std::string> name; // the id when absent
        float duration = 0;
        std::optional<TimePoint> createdAt; // now when absent
        std::optional<TimePoint> updatedAt; // now when absent
        bool isPermanent = false;
    };

    // Stores the embedding normalised, with update count 1 and no history.
    Speaker(const std::vector<float> &currentEmbedding, Options options, const Clock &clock = Clock::system());
    explicit Speaker(const std::vector<float> &currentEmbedding);

    const std::string &id() const { return m_id; }

    std::string name;
    std::vector<float> currentEmbedding;
    float duration = 0;
    TimePoint createdAt;
    TimePoint updatedAt;
    std::int64_t updateCount = 1;
    std::vector<RawEmbedding> rawEmbeddings; // oldest first as it grows
    bool isPermanent = false;

    // Adds the normalised embedding to the history and blends it into the
    // voiceprint with weight 1 - alpha; an embedding whose sum of squares is
    // 0.01 or less changes nothing.
    void updateMainEmbedding(float duration, const std::vector<float> &embedding, Uuid segmentId, float alpha,
                             const Clock &clock = Clock::system());
    // Appends to the history (dropping its first entry at 50) and recomputes the
    // voiceprint; an embedding whose sum of squares is 0.01 or less is ignored.
    void addRawEmbedding(const RawEmbedding &rawEmbedding, const Clock &clock = Clock::system());
    // The voiceprint becomes the normalised mean of the history entries as long as the first.
    void recalculateMainEmbedding(const Clock &clock = Clock::system());
    std::optional<RawEmbedding> removeRawEmbedding(const Uuid &segmentId, const Clock &clock = Clock::system());
    // Takes in the other speaker's history (the 50 newest when both hold more), duration and update count.
    void mergeWith(const Speaker &other, const std::optional<std::string> &newName = std::nullopt,
                   const Clock &clock = Clock::system());

    SendableSpeaker toSendable() const;

    // The nine fields under their own names, in declaration order. Decoding takes
    // every value unchanged and throws nlohmann::json::exception when a key is
    // missing or a value has the wrong type.
    nlohmann::ordered_json toJson() const;
    static Speaker fromJson(const nlohmann::ordered_json &json);

    friend bool operator==(const Speaker &a, const Speaker &b) { return a.m_id == b.m_id; }

private:
    std::string m_id;
};

template <>
struct std::hash<Speaker>
{
    std::size_t operator()(const Speaker &speaker) const noexcept { return std::hash<std::string>{}(speaker.id()); }
};
