#include "Sonexa/Diarizer/Clustering/SpeakerUtilities.h"

#include "Sonexa/Diarizer/Offline/Utils/VDSPOperations.h"
#include "Sonexa/Shared/AppLogger.h"
#include "Sonexa/Shared/FloatText.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr float infinity = std::numeric_limits<float>::infinity();
constexpr float qualityMagnitude = 0.1f;

const AppLogger &logger()
{
    static const AppLogger instance("SpeakerUtilities");
    return instance;
}

} // namespace

float SpeakerUtilities::cosineDistance(const Embedding &a, const Embedding &b)
{
    if (a.empty() || a.size() != b.size()) {
        logger().error("Invalid embeddings: a.count=" + std::to_string(a.size()) +
                       ", b.count=" + std::to_string(b.size()));
        return infinity;
    }
    const float dot = VDSPOperations::dotProduct(a.data(), b.data(), a.size());
    const float sa = VDSPOperations::sumOfSquares(a);
    const float sb = VDSPOperations::sumOfSquares(b);
    if (!(sa > 0) || !(sb > 0)) {
        logger().warning("Zero magnitude embedding detected");
        return infinity;
    }
    // Stored voiceprints are of unit length, which spares the roots and the division.
    const bool bothUnit = std::fabs(sa - 1) <= 0.001f && std::fabs(sb - 1) <= 0.001f;
    const float similarity = bothUnit ? dot : dot / (std::sqrt(sa) * std::sqrt(sb));
    if (similarity <= -1)
        return 2;
    return 1 - std::min(similarity, 1.0f);
}

bool SpeakerUtilities::validateEmbedding(const Embedding &embedding, float minMagnitude)
{
    if (embedding.empty()) {
        logger().error("Empty embedding");
        return false;
    }
    const float magnitude = std::sqrt(VDSPOperations::sumOfSquares(embedding));
    if (!(minMagnitude < magnitude)) {
        logger().warning("Low magnitude embedding: " + floatText(magnitude));
        return false;
    }
    if (!std::all_of(embedding.begin(), embedding.end(), [](float value) { return std::isfinite(value); })) {
        logger().error("Embedding contains NaN or Inf");
        return false;
    }
    return true;
}

SpeakerUtilities::AssignmentDecision SpeakerUtilities::shouldAssignSpeaker(float distance, float duration,
                                                                           const AssignmentConfig &config)
{
    const float confidence = 1 - distance;
    if (distance < 0.2f)
        return {true, duration >= config.minSpeakerDuration, confidence, "Very high confidence match"};
    if (distance < config.maxDistanceForAssignment && duration >= config.minSegmentDuration)
        return {true, duration >= config.minSpeakerDuration && distance <= config.maxDistanceForUpdate, confidence,
                "Sufficient confidence and duration"};
    if (distance < config.maxDistanceForAssignment)
        return {false, false, confidence, "Duration too short"};
    return {false, false, confidence, "Distance too far"};
}

SpeakerUtilities::ClosestSpeaker SpeakerUtilities::findClosestSpeaker(const Embedding &embedding,
                                                                      const std::vector<Speaker> &candidates)
{
    const Speaker *best = nullptr;
    float bestDistance = infinity;
    for (const Speaker &candidate : candidates) {
        const float distance = cosineDistance(embedding, candidate.currentEmbedding);
        if (distance < bestDistance) {
            bestDistance = distance;
            best = &candidate;
        }
    }
    if (!best)
        return {std::nullopt, infinity};
    return {*best, bestDistance};
}

SpeakerUtilities::SpeakerCreationResult
SpeakerUtilities::validateSpeakerCreation(const std::string &id, const std::optional<std::string> &name,
                                          float duration, const Embedding &embedding, const AssignmentConfig &config,
                                          const Clock &clock)
{
    if (duration < config.minSpeakerDuration)
        return {std::nullopt,
                "Duration " + floatText(duration) + " < minimum " + floatText(config.minSpeakerDuration)};
    if (!validateEmbedding(embedding, qualityMagnitude))
        return {std::nullopt, "Invalid embedding: failed quality checks"};
    const TimePoint now = clock.now();
    return {SpeakerCreationParams{id, name.value_or("Speaker " + id), duration,
                                  VDSPOperations::l2Normalize(embedding), now, now},
            {}};
}

std::optional<Speaker> SpeakerUtilities::createSpeaker(const std::string &id, const std::optional<std::string> &name,
                                                       float duration, const Embedding &embedding,
                                                       const AssignmentConfig &config, const Clock &clock)
{
    SpeakerCreationResult result = validateSpeakerCreation(id, name, duration, embedding, config, clock);
    if (!result.success) {
        logger().error("Failed to create speaker: " + result.failure);
        return std::nullopt;
    }
    SpeakerCreationParams &params = *result.success;
    return Speaker(params.embedding, {.id = params.id,
                                      .name = params.name,
                                      .duration = params.duration,
                                      .createdAt = params.createdAt,
                                      .updatedAt = params.updatedAt},
                   clock);
}

std::optional<SpeakerUtilities::Embedding> SpeakerUtilities::updateEmbedding(const Embedding &current,
                                                                             const Embedding &newEmbedding,
                                                                             float alpha)
{
    if (current.empty() || current.size() != newEmbedding.size() ||
        !validateEmbedding(newEmbedding, qualityMagnitude)) {
        logger().error("Invalid embeddings for update");
        return std::nullopt;
    }
    const Embedding a = VDSPOperations::l2Normalize(current);
    const Embedding b = VDSPOperations::l2Normalize(newEmbedding);
    Embedding blend(a.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        blend[i] = alpha * a[i] + (1 - alpha) * b[i];
    return VDSPOperations::l2Normalize(blend);
}

std::optional<SpeakerUtilities::Embedding> SpeakerUtilities::averageEmbeddings(const std::vector<Embedding> &embeddings)
{
    if (embeddings.empty() || embeddings.front().empty())
        return std::nullopt;
    const std::size_t dimension = embeddings.front().size();
    Embedding sum(dimension, 0.0f);
    std::size_t count = 0;
    for (const Embedding &embedding : embeddings) {
        if (embedding.size() != dimension)
            continue;
        for (std::size_t i = 0; i < dimension; ++i)
            sum[i] += embedding[i];
        ++count;
    }
    for (float &value : sum)
        value /= float(count);
    return VDSPOperations::l2Normalize(sum);
}

std::optional<SpeakerUtilities::AddedRawEmbedding>
SpeakerUtilities::addRawEmbedding(const std::vector<RawEmbedding> &history, const Uuid &segmentId,
                                  const Embedding &embedding, TimePoint timestamp, int maxCapacity)
{
    if (!validateEmbedding(embedding, qualityMagnitude)) {
        logger().warning("Invalid embedding for segment " + segmentId.toString());
        return std::nullopt;
    }
    // A history always has room for the entry being added.
    const std::size_t capacity = std::size_t(std::max(maxCapacity, 1));
    AddedRawEmbedding result{history, false};
    if (result.updated.size() >= capacity)
        result.updated.erase(result.updated.begin());
    result.updated.emplace_back(segmentId, embedding, timestamp);
    result.shouldRecalculate = result.updated.size() > 2;
    return result;
}

SpeakerUtilities::RemovedRawEmbedding SpeakerUtilities::removeRawEmbedding(const std::vector<RawEmbedding> &history,
                                                                           const Uuid &segmentId)
{
    RemovedRawEmbedding result{history, std::nullopt, false};
    const auto found = std::find_if(result.updated.begin(), result.updated.end(),
                                    [&](const RawEmbedding &raw) { return raw.segmentId() == segmentId; });
    if (found == result.updated.end())
        return result;
    result.removed = *found;
    result.updated.erase(found);
    result.shouldRecalculate = !result.updated.empty();
    return result;
}

std::optional<SpeakerUtilities::SpeakerUpdateResult> SpeakerUtilities::updateSpeakerWithSegment(
    const Embedding &currentMainEmbedding, const std::vector<RawEmbedding> &currentRawEmbeddings,
    float currentDuration, float segmentDuration, const Embedding &segmentEmbedding, const Uuid &segmentId,
    float alpha, float minSegmentDuration, const Clock &clock)
{
    if (segmentDuration < minSegmentDuration || !validateEmbedding(segmentEmbedding, qualityMagnitude))
        return std::nullopt;
    const Embedding normalized = VDSPOperations::l2Normalize(segmentEmbedding);
    auto added = addRawEmbedding(currentRawEmbeddings, segmentId, normalized, clock.now(), Speaker::maxRawEmbeddings);
    if (!added)
        return std::nullopt;
    SpeakerUpdateResult result;
    result.updatedMainEmbedding = updateEmbedding(currentMainEmbedding, normalized, alpha);
    result.updatedRawEmbeddings = std::move(added->updated);
    result.updatedDuration = currentDuration + segmentDuration;
    result.shouldRecalculate = result.updatedRawEmbeddings.size() > 2;
    return result;
}

SpeakerUtilities::MergedSpeakers SpeakerUtilities::mergeSpeakers(const std::vector<RawEmbedding> &speaker1Raw,
                                                                 float speaker1Duration,
                                                                 const std::vector<RawEmbedding> &speaker2Raw,
                                                                 float speaker2Duration, int maxCapacity)
{
    MergedSpeakers result;
    result.mergedRaw = speaker1Raw;
    result.mergedRaw.insert(result.mergedRaw.end(), speaker2Raw.begin(), speaker2Raw.end());
    const std::size_t capacity = std::size_t(std::max(maxCapacity, 0));
    if (result.mergedRaw.size() > capacity) {
        std::stable_sort(result.mergedRaw.begin(), result.mergedRaw.end(),
                         [](const RawEmbedding &a, const RawEmbedding &b) { return a.timestamp() > b.timestamp(); });
        result.mergedRaw.erase(result.mergedRaw.begin() + std::ptrdiff_t(capacity), result.mergedRaw.end());
    }
    result.mergedDuration = speaker1Duration + speaker2Duration;
    std::vector<Embedding> embeddings;
    embeddings.reserve(result.mergedRaw.size());
    for (const RawEmbedding &raw : result.mergedRaw)
        embeddings.push_back(raw.embedding());
    result.newMainEmbedding = averageEmbeddings(embeddings);
    return result;
}
