#pragma once

#include "Platform/Core/Clock.h"
#include "Sonexa/Diarizer/Clustering/Speaker.h"
#include "Sonexa/Diarizer/Clustering/SpeakerInitializationMode.h"
#include "Sonexa/Shared/AppLogger.h"
#include "Sonexa/Shared/Uuid.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

struct DiarizerConfig;

// The in-memory registry of the speakers one diarizer has met. Each accepted
// embedding goes to the nearest registered speaker (refining its voiceprint when
// close) or starts a new speaker "1", "2", ... A copy is an independent registry;
// it has no lock and is used from one thread at a time. Speakers are visited in
// the order they were registered, so ties come out the same on every run.
class SpeakerManager
{
public:
    static constexpr std::size_t embeddingSize = 256;

    // Whether an operation spares the speakers marked permanent.
    enum class PermanentSpeakers { protect, disregard };

    struct Match
    {
        std::optional<std::string> id;
        float distance = 0;
    };
    struct MergePair
    {
        std::string speakerToMerge;
        std::string destination;
        friend bool operator==(const MergePair &, const MergePair &) = default;
    };
    struct GlobalStats
    {
        std::int64_t totalSpeakers = 0;
        float totalDuration = 0;
        float averageConfidence = 0;
        std::int64_t speakersWithHistory = 0;
    };
    using Predicate = std::function<bool(const Speaker &)>;

    SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                   float minEmbeddingUpdateDuration, const Clock &clock = Clock::system());
    // Matches below clusteringThreshold × 1.2 and refines below × 0.8, both in single precision.
    static SpeakerManager forConfig(const DiarizerConfig &config, const Clock &clock = Clock::system());

    float speakerThreshold = 0;
    float embeddingThreshold = 0;
    float minSpeechDuration = 0;
    float minEmbeddingUpdateDuration = 0; // kept for callers; no operation consults it

    // Online assignment: a copy of the speaker that received the embedding, or
    // none when it was refused (wrong size, too little speech, no id left).
    // `speakerThreshold` replaces the registry's own for this call; `confidence`
    // and `newName` do not change the outcome.
    std::optional<Speaker> assignSpeaker(const std::vector<float> &embedding, float speechDuration,
                                         float confidence = 1.0f, std::optional<float> speakerThreshold = std::nullopt,
                                         const std::optional<std::string> &newName = std::nullopt);

    void initializeKnownSpeakers(const std::vector<Speaker> &speakers, SpeakerInitializationMode mode,
                                 PermanentSpeakers permanent);
    void reset(PermanentSpeakers permanent);
    void resetPermanentFlags();

    // What upsertSpeaker writes into a new or registered speaker.
    struct UpsertFields
    {
        std::optional<std::string> name; // the id for a new speaker; a registered one keeps its name when absent
        std::vector<float> currentEmbedding;
        float duration = 0;
        std::vector<RawEmbedding> rawEmbeddings;
        std::int64_t updateCount = 1;
        std::optional<Speaker::TimePoint> createdAt; // now for a new speaker; a registered one keeps its own
        std::optional<Speaker::TimePoint> updatedAt; // now when absent
        bool isPermanent = false;                    // false leaves a registered speaker's flag as it is
    };
    void upsertSpeaker(const std::string &id, UpsertFields fields);
    void upsertSpeaker(const Speaker &speaker);

    void makeSpeakerPermanent(const std::string &id);
    void revokePermanence(const std::string &id);

    void mergeSpeaker(const std::string &sourceId, const std::string &destinationId,
                      const std::optional<std::string> &mergedName, PermanentSpeakers permanent);
    std::vector<MergePair> findMergeablePairs(std::optional<float> speakerThreshold,
                                              PermanentSpeakers permanent) const;

    void removeSpeaker(const std::string &id, PermanentSpeakers permanent);
    void removeSpeakersInactive(Speaker::TimePoint since, PermanentSpeakers permanent);
    void removeSpeakersInactive(std::chrono::duration<double> interval, PermanentSpeakers permanent);
    void removeSpeakers(const Predicate &predicate, PermanentSpeakers permanent = PermanentSpeakers::protect);

    Match findSpeaker(const std::vector<float> &embedding, std::optional<float> speakerThreshold = std::nullopt) const;
    std::vector<Match> findMatchingSpeakers(const std::vector<float> &embedding,
                                            std::optional<float> speakerThreshold = std::nullopt) const;
    std::vector<std::string> findSpeakers(const Predicate &predicate) const;
    bool hasSpeaker(const std::string &id) const;
    std::size_t speakerCount() const { return m_speakers.size(); }
    std::vector<std::string> speakerIds() const;          // ascending text order: "10" before "2"
    std::vector<std::string> permanentSpeakerIds() const; // the same order
    std::map<std::string, Speaker> getAllSpeakers() const;
    const std::vector<Speaker> &getSpeakerList() const { return m_speakers; } // registration order
    std::optional<Speaker> getSpeaker(const std::string &id) const;

    // Moves one raw embedding between two speakers; voiceprints, durations and counts stay.
    bool reassignSegment(const Uuid &segmentId, const std::string &fromId, const std::string &toId);
    std::vector<std::string> getCurrentSpeakerNames() const;
    GlobalStats getGlobalSpeakerStats() const;

private:
    struct Closest
    {
        const Speaker *speaker = nullptr;
        float distance = 0;
    };
    Closest findClosestSpeaker(const std::vector<float> &embedding) const;
    void updateExistingSpeaker(const std::string &id, const std::vector<float> &embedding, float duration,
                               float distance);
    std::optional<Speaker> createSpeaker(const std::vector<float> &embedding, float speechDuration, float distance);

    Speaker *find(const std::string &id);
    const Speaker *find(const std::string &id) const;
    // Adds a speaker, or replaces the one under its id in its place.
    void store(Speaker speaker);
    void removeAt(std::size_t index);
    // Raises both counters so that an automatically created speaker never takes `number`.
    void takeNumber(std::int64_t number);

    const Clock *m_clock;
    AppLogger m_logger;
    std::vector<Speaker> m_speakers;                      // registration order
    std::unordered_map<std::string, std::size_t> m_index; // id to position in m_speakers
    std::optional<std::int64_t> m_nextSpeakerId = 1;      // none once the top of the range is handed out
    std::int64_t m_highestSpeakerId = 0;
};
