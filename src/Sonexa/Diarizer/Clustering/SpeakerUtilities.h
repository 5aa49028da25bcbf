#pragma once

#include "Platform/Core/Clock.h"
#include "Sonexa/Diarizer/Clustering/RawEmbedding.h"
#include "Sonexa/Diarizer/Clustering/Speaker.h"
#include "Sonexa/Shared/Uuid.h"

#include <optional>
#include <string>
#include <vector>

// Stateless arithmetic over speaker embeddings and records. Bad input gets the
// neutral answer (+inf, false, none, an unchanged history) and a log line under
// the category "SpeakerUtilities"; nothing throws.
class SpeakerUtilities
{
public:
    using Embedding = std::vector<float>;
    using TimePoint = Clock::SystemTime;

    // Limits of the assignment rule, in cosine-distance units and seconds.
    struct AssignmentConfig
    {
        float maxDistanceForAssignment = 0;
        float maxDistanceForUpdate = 0;
        float minSpeakerDuration = 0;
        float minSegmentDuration = 0;

        static AssignmentConfig macOS() { return {0.65f, 0.45f, 4.0f, 1.0f}; }
        static AssignmentConfig iOS() { return {0.55f, 0.45f, 4.0f, 1.0f}; }
        static AssignmentConfig current() { return macOS(); }
    };

    struct AssignmentDecision
    {
        bool shouldAssign = false;
        bool shouldUpdate = false;
        float confidence = 0;
        std::string reason;
    };

    struct SpeakerCreationParams
    {
        std::string id;
        std::string name;
        float duration = 0;
        Embedding embedding;
        TimePoint createdAt;
        TimePoint updatedAt;
    };

    // Either the parameters of a speaker that may be created, or why not.
    struct SpeakerCreationResult
    {
        std::optional<SpeakerCreationParams> success;
        std::string failure;
    };

    struct SpeakerUpdateResult
    {
        std::optional<Embedding> updatedMainEmbedding;
        std::vector<RawEmbedding> updatedRawEmbeddings;
        float updatedDuration = 0;
        bool shouldRecalculate = false;
    };

    struct ClosestSpeaker
    {
        std::optional<Speaker> speaker;
        float distance = 0;
    };

    struct AddedRawEmbedding
    {
        std::vector<RawEmbedding> updated;
        bool shouldRecalculate = false;
    };

    struct RemovedRawEmbedding
    {
        std::vector<RawEmbedding> updated;
        std::optional<RawEmbedding> removed;
        bool shouldRecalculate = false;
    };

    struct MergedSpeakers
    {
        std::vector<RawEmbedding> mergedRaw;
        float mergedDuration = 0;
        std::optional<Embedding> newMainEmbedding;
    };

    // 1 - cosine similarity, between 0 and 2; +inf for empty vectors, vectors of
    // different lengths or a zero magnitude.
    static float cosineDistance(const Embedding &a, const Embedding &b);
    static bool validateEmbedding(const Embedding &embedding, float minMagnitude);
    static AssignmentDecision shouldAssignSpeaker(float distance, float duration, const AssignmentConfig &config);
    // The first candidate at the smallest distance; (none, +inf) when none is finite.
    static ClosestSpeaker findClosestSpeaker(const Embedding &embedding, const std::vector<Speaker> &candidates);

    static SpeakerCreationResult validateSpeakerCreation(const std::string &id, const std::optional<std::string> &name,
                                                         float duration, const Embedding &embedding,
                                                         const AssignmentConfig &config,
                                                         const Clock &clock = Clock::system());
    static std::optional<Speaker> createSpeaker(const std::string &id, const std::optional<std::string> &name,
                                                float duration, const Embedding &embedding,
                                                const AssignmentConfig &config, const Clock &clock = Clock::system());

    // normalise(alpha × normalise(current) + (1 - alpha) × normalise(new)).
    static std::optional<Embedding> updateEmbedding(const Embedding &current, const Embedding &newEmbedding,
                                                    float alpha);
    // The normalised mean of the embeddings as long as the first.
    static std::optional<Embedding> averageEmbeddings(const std::vector<Embedding> &embeddings);

    // A capacity of 0 or less holds one entry.
    static std::optional<AddedRawEmbedding> addRawEmbedding(const std::vector<RawEmbedding> &history,
                                                            const Uuid &segmentId, const Embedding &embedding,
                                                            TimePoint timestamp, int maxCapacity);
    static RemovedRawEmbedding removeRawEmbedding(const std::vector<RawEmbedding> &history, const Uuid &segmentId);
    static std::optional<SpeakerUpdateResult>
    updateSpeakerWithSegment(const Embedding &currentMainEmbedding, const std::vector<RawEmbedding> &currentRawEmbeddings,
                             float currentDuration, float segmentDuration, const Embedding &segmentEmbedding,
                             const Uuid &segmentId, float alpha, float minSegmentDuration,
                             const Clock &clock = Clock::system());
    // Both histories, the newest `maxCapacity` entries (newest first) when together they hold more.
    static MergedSpeakers mergeSpeakers(const std::vector<RawEmbedding> &speaker1Raw, float speaker1Duration,
                                        const std::vector<RawEmbedding> &speaker2Raw, float speaker2Duration,
                                        int maxCapacity);
};
