#include "Sonexa/Diarizer/Clustering/SpeakerManager.h"

#include "Sonexa/Diarizer/Clustering/SpeakerNumbers.h"
#include "Sonexa/Diarizer/Clustering/SpeakerUtilities.h"
#include "Sonexa/Diarizer/Core/DiarizerConfig.h"
#include "Sonexa/Diarizer/Offline/Utils/VDSPOperations.h"
#include "Sonexa/Shared/FloatText.h"

#include <algorithm>
#include <limits>

namespace {

constexpr float infinity = std::numeric_limits<float>::infinity();
constexpr float refinementAlpha = 0.9f;

std::optional<std::int64_t> successor(std::int64_t number)
{
    if (number == std::numeric_limits<std::int64_t>::max())
        return std::nullopt;
    return number + 1;
}

std::string nextIdText(const std::optional<std::int64_t> &next)
{
    return next ? std::to_string(*next) : "none";
}

} // namespace

SpeakerManager::SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                               float minEmbeddingUpdateDuration, const Clock &clock)
    : speakerThreshold(speakerThreshold), embeddingThreshold(embeddingThreshold),
      minSpeechDuration(minSpeechDuration), minEmbeddingUpdateDuration(minEmbeddingUpdateDuration), m_clock(&clock),
      m_logger("SpeakerManager", clock)
{
}

SpeakerManager SpeakerManager::forConfig(const DiarizerConfig &config, const Clock &clock)
{
    const float matchFactor = 1.2f;
    const float refineFactor = 0.8f;
    return SpeakerManager(config.clusteringThreshold * matchFactor, config.clusteringThreshold * refineFactor,
                          config.minSpeechDuration, config.minEmbeddingUpdateDuration, clock);
}

// MARK: online assignment

std::optional<Speaker> SpeakerManager::assignSpeaker(const std::vector<float> &embedding, float speechDuration,
                                                     float /*confidence*/, std::optional<float> thresholdOverride,
                                                     const std::optional<std::string> & /*newName*/)
{
    if (embedding.size() != embeddingSize) {
        m_logger.error("Invalid embedding size: " + std::to_string(embedding.size()));
        return std::nullopt;
    }
    const std::vector<float> normalized = VDSPOperations::l2Normalize(embedding);
    const float threshold = thresholdOverride.value_or(speakerThreshold);

    const Closest closest = findClosestSpeaker(normalized);
    if (closest.speaker && closest.distance < threshold) {
        const std::string id = closest.speaker->id();
        updateExistingSpeaker(id, normalized, speechDuration, closest.distance);
        return getSpeaker(id);
    }
    if (!(speechDuration >= minSpeechDuration)) {
        m_logger.debug("Audio segment too short (" + floatText(speechDuration) + "s) to create new speaker");
        return std::nullopt;
    }
    return createSpeaker(normalized, speechDuration, closest.distance);
}

SpeakerManager::Closest SpeakerManager::findClosestSpeaker(const std::vector<float> &embedding) const
{
    Closest closest{nullptr, infinity};
    for (const Speaker &speaker : m_speakers) {
        const float distance = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
        if (distance < closest.distance)
            closest = {&speaker, distance};
    }
    return closest;
}

void SpeakerManager::updateExistingSpeaker(const std::string &id, const std::vector<float> &embedding, float duration,
                                           float distance)
{
    Speaker *speaker = find(id);
    if (!speaker) {
        m_logger.error("Speaker " + id + " not found in database");
        return;
    }
    if (distance < embeddingThreshold) {
        if (VDSPOperations::sumOfSquares(embedding) > 0.01f)
            speaker->updateMainEmbedding(duration, embedding, Uuid::random(), refinementAlpha, *m_clock);
        return;
    }
    speaker->duration += duration;
    speaker->updatedAt = m_clock->now();
}

std::optional<Speaker> SpeakerManager::createSpeaker(const std::vector<float> &embedding, float speechDuration,
                                                     float distance)
{
    if (!m_nextSpeakerId) {
        m_logger.error("Cannot create new speaker: no speaker ID left");
        return std::nullopt;
    }
    const std::int64_t number = *m_nextSpeakerId;
    const std::string id = std::to_string(number);
    m_nextSpeakerId = successor(number);
    m_highestSpeakerId = std::max(m_highestSpeakerId, number);

    const auto now = m_clock->now();
    Speaker speaker(embedding,
                    {.id = id, .name = "Speaker " + id, .duration = speechDuration, .createdAt = now, .updatedAt = now},
                    *m_clock);
    speaker.addRawEmbedding(RawEmbedding(Uuid::random(), embedding, now), *m_clock);
    store(speaker);
    m_logger.info("Created new speaker " + id + " (distance to closest: " + floatText(distance) + ")");
    return speaker;
}

// MARK: seeding and reset

void SpeakerManager::reset(PermanentSpeakers permanent)
{
    if (permanent == PermanentSpeakers::disregard) {
        m_speakers.clear();
        m_index.clear();
        m_nextSpeakerId = 1;
        m_highestSpeakerId = 0;
    } else {
        std::erase_if(m_speakers, [](const Speaker &speaker) { return !speaker.isPermanent; });
        m_index.clear();
        m_highestSpeakerId = 0;
        for (std::size_t i = 0; i < m_speakers.size(); ++i) {
            m_index[m_speakers[i].id()] = i;
            if (const auto number = speakerNumber(m_speakers[i].id()))
                m_highestSpeakerId = std::max(m_highestSpeakerId, *number);
        }
        m_nextSpeakerId = successor(m_highestSpeakerId);
    }
    m_logger.info("Speaker database reset");
}

void SpeakerManager::resetPermanentFlags()
{
    for (Speaker &speaker : m_speakers)
        speaker.isPermanent = false;
}

void SpeakerManager::initializeKnownSpeakers(const std::vector<Speaker> &speakers, SpeakerInitializationMode mode,
                                             PermanentSpeakers permanent)
{
    using Mode = SpeakerInitializationMode;
    if (mode == Mode::reset)
        reset(permanent);
    const bool protect = permanent == PermanentSpeakers::protect;

    std::optional<std::int64_t> largestTaken;
    for (const Speaker &given : speakers) {
        const std::string &id = given.id();
        if (given.currentEmbedding.size() != embeddingSize) {
            m_logger.warning("Skipping speaker " + id +
                             " - invalid embedding size: " + std::to_string(given.currentEmbedding.size()));
            continue;
        }
        if (Speaker *registered = find(id)) {
            switch (mode) {
            case Mode::merge:
                if (registered->isPermanent && protect) {
                    m_logger.warning("Failed to merge Speaker " + id + " into Speaker " + registered->id() +
                                     " because the existing speaker is permanent. Skipping");
                    continue;
                }
                m_logger.warning("Speaker " + id + " is already initialized. Merging with old speaker.");
                registered->mergeWith(given, given.name, *m_clock);
                break;
            case Mode::overwrite:
            case Mode::reset:
                if (registered->isPermanent && protect) {
                    m_logger.warning("Failed to overwrite Speaker " + id + " because it is permanent. Skipping");
                    continue;
                }
                m_logger.warning("Speaker " + id + " is already initialized. Overwriting old speaker.");
                *registered = given;
                break;
            case Mode::skip:
                m_logger.warning("Speaker " + id + " is already initialized. Skipping new speaker.");
                continue;
            }
        } else {
            store(given);
        }
        if (const auto number = speakerNumber(id))
            largestTaken = std::max(largestTaken.value_or(*number), *number);
        m_logger.info("Initialized known speaker: " + id + " with " + std::to_string(given.rawEmbeddings.size()) +
                      " raw embeddings");
    }
    if (largestTaken)
        takeNumber(*largestTaken);
    m_logger.info("Initialized with " + std::to_string(m_speakers.size()) +
                  " known speakers, next ID will be: " + nextIdText(m_nextSpeakerId));
}

// MARK: insert and update

void SpeakerManager::upsertSpeaker(const std::string &id, UpsertFields fields)
{
    const auto now = m_clock->now();
    if (Speaker *registered = find(id)) {
        registered->currentEmbedding = std::move(fields.currentEmbedding);
        registered->duration = fields.duration;
        registered->rawEmbeddings = std::move(fields.rawEmbeddings);
        registered->updateCount = fields.updateCount;
        registered->updatedAt = fields.updatedAt.value_or(now);
        if (fields.name)
            registered->name = std::move(*fields.name);
        if (fields.isPermanent)
            registered->isPermanent = true;
        m_logger.info("Updated existing speaker: " + id);
        return;
    }
    Speaker speaker(fields.currentEmbedding,
                    {.id = id,
                     .name = fields.name.value_or(id),
                     .duration = fields.duration,
                     .createdAt = fields.createdAt.value_or(now),
                     .updatedAt = fields.updatedAt.value_or(now),
                     .isPermanent = fields.isPermanent},
                    *m_clock);
    speaker.rawEmbeddings = std::move(fields.rawEmbeddings);
    speaker.updateCount = fields.updateCount;
    store(std::move(speaker));
    if (const auto number = speakerNumber(id))
        takeNumber(*number);
    m_logger.info("Inserted new speaker: " + id);
}

void SpeakerManager::upsertSpeaker(const Speaker &speaker)
{
    upsertSpeaker(speaker.id(), {.name = speaker.name,
                                 .currentEmbedding = speaker.currentEmbedding,
                                 .duration = speaker.duration,
                                 .rawEmbeddings = speaker.rawEmbeddings,
                                 .updateCount = speaker.updateCount,
                                 .createdAt = speaker.createdAt,
                                 .updatedAt = speaker.updatedAt,
                                 .isPermanent = speaker.isPermanent});
}

// MARK: permanence

void SpeakerManager::makeSpeakerPermanent(const std::string &id)
{
    Speaker *speaker = find(id);
    if (!speaker) {
        m_logger.warning("Failed to mark speaker " + id + " as permanent (speaker not found).");
        return;
    }
    m_logger.info("Marking speaker " + id + " as permanent.");
    speaker->isPermanent = true;
}

void SpeakerManager::revokePermanence(const std::string &id)
{
    Speaker *speaker = find(id);
    if (!speaker) {
        m_logger.warning("Failed to revoke permanence from speaker " + id + " (speaker not found).");
        return;
    }
    m_logger.info("Revoking permanence from speaker " + id + ".");
    speaker->isPermanent = false;
}

// MARK: merging

void SpeakerManager::mergeSpeaker(const std::string &sourceId, const std::string &destinationId,
                                  const std::optional<std::string> &mergedName, PermanentSpeakers permanent)
{
    if (sourceId == destinationId)
        return;
    const Speaker *source = find(sourceId);
    Speaker *destination = find(destinationId);
    if (!source || !destination)
        return;
    if (permanent == PermanentSpeakers::protect && source->isPermanent)
        return;
    destination->mergeWith(*source, mergedName, *m_clock);
    removeAt(m_index.at(sourceId));
}

std::vector<SpeakerManager::MergePair> SpeakerManager::findMergeablePairs(std::optional<float> thresholdOverride,
                                                                          PermanentSpeakers permanent) const
{
    const float threshold = thresholdOverride.value_or(speakerThreshold);
    std::vector<MergePair> pairs;
    for (std::size_t i = 0; i < m_speakers.size(); ++i) {
        const Speaker &first = m_speakers[i];
        for (std::size_t j = i + 1; j < m_speakers.size(); ++j) {
            const Speaker &second = m_speakers[j];
            if (permanent == PermanentSpeakers::protect && first.isPermanent && second.isPermanent) {
                m_logger.info("findMergeablePairs: Skipping " + first.id() + " and " + second.id() +
                              " as both are permanent");
                continue;
            }
            if (!(SpeakerUtilities::cosineDistance(first.currentEmbedding, second.currentEmbedding) < threshold))
                continue;
            // A permanent speaker is always the one that receives the other.
            if (second.isPermanent)
                pairs.push_back({first.id(), second.id()});
            else
                pairs.push_back({second.id(), first.id()});
        }
    }
    return pairs;
}

// MARK: removal

void SpeakerManager::removeSpeaker(const std::string &id, PermanentSpeakers permanent)
{
    const Speaker *speaker = find(id);
    if (speaker && speaker->isPermanent && permanent == PermanentSpeakers::protect) {
        m_logger.warning("Failed to remove speaker: " + id + " (Speaker is permanent)");
        return;
    }
    if (!speaker) {
        m_logger.warning("Failed to remove speaker: " + id + " (Speaker not found)");
        return;
    }
    removeAt(m_index.at(id));
    m_logger.info("Removing speaker: " + id);
}

void SpeakerManager::removeSpeakersInactive(Speaker::TimePoint since, PermanentSpeakers permanent)
{
    const std::vector<Speaker> snapshot = m_speakers;
    for (const Speaker &speaker : snapshot) {
        if (!(speaker.updatedAt < since) || (permanent == PermanentSpeakers::protect && speaker.isPermanent))
            continue;
        removeAt(m_index.at(speaker.id()));
        m_logger.info("Removing speaker " + speaker.id() + " due to inactivity");
    }
}

void SpeakerManager::removeSpeakersInactive(std::chrono::duration<double> interval, PermanentSpeakers permanent)
{
    removeSpeakersInactive(m_clock->now() - std::chrono::duration_cast<Clock::SystemTime::duration>(interval),
                           permanent);
}

void SpeakerManager::removeSpeakers(const Predicate &predicate, PermanentSpeakers permanent)
{
    const std::vector<Speaker> snapshot = m_speakers;
    for (const Speaker &speaker : snapshot) {
        if (!predicate(speaker) || (permanent == PermanentSpeakers::protect && speaker.isPermanent))
            continue;
        removeAt(m_index.at(speaker.id()));
        m_logger.info("Removing speaker " + speaker.id() + " based on predicate");
    }
}

// MARK: queries

SpeakerManager::Match SpeakerManager::findSpeaker(const std::vector<float> &embedding,
                                                  std::optional<float> thresholdOverride) const
{
    const float threshold = thresholdOverride.value_or(speakerThreshold);
    const Closest closest = findClosestSpeaker(embedding);
    if (closest.speaker && closest.distance <= threshold)
        return {closest.speaker->id(), closest.distance};
    return {std::nullopt, infinity};
}

std::vector<SpeakerManager::Match> SpeakerManager::findMatchingSpeakers(const std::vector<float> &embedding,
                                                                        std::optional<float> thresholdOverride) const
{
    const float threshold = thresholdOverride.value_or(speakerThreshold);
    std::vector<Match> matches;
    for (const Speaker &speaker : m_speakers) {
        const float distance = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
        if (distance <= threshold)
            matches.push_back({speaker.id(), distance});
    }
    std::stable_sort(matches.begin(), matches.end(),
                     [](const Match &a, const Match &b) { return a.distance < b.distance; });
    return matches;
}

std::vector<std::string> SpeakerManager::findSpeakers(const Predicate &predicate) const
{
    std::vector<std::string> ids;
    for (const Speaker &speaker : m_speakers)
        if (predicate(speaker))
            ids.push_back(speaker.id());
    return ids;
}

bool SpeakerManager::hasSpeaker(const std::string &id) const
{
    return find(id) != nullptr;
}

std::vector<std::string> SpeakerManager::speakerIds() const
{
    std::vector<std::string> ids = findSpeakers([](const Speaker &) { return true; });
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::vector<std::string> SpeakerManager::permanentSpeakerIds() const
{
    std::vector<std::string> ids = findSpeakers([](const Speaker &speaker) { return speaker.isPermanent; });
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::map<std::string, Speaker> SpeakerManager::getAllSpeakers() const
{
    std::map<std::string, Speaker> all;
    for (const Speaker &speaker : m_speakers)
        all.emplace(speaker.id(), speaker);
    return all;
}

std::optional<Speaker> SpeakerManager::getSpeaker(const std::string &id) const
{
    if (const Speaker *speaker = find(id))
        return *speaker;
    return std::nullopt;
}

// MARK: storage

Speaker *SpeakerManager::find(const std::string &id)
{
    const auto found = m_index.find(id);
    return found == m_index.end() ? nullptr : &m_speakers[found->second];
}

const Speaker *SpeakerManager::find(const std::string &id) const
{
    const auto found = m_index.find(id);
    return found == m_index.end() ? nullptr : &m_speakers[found->second];
}

void SpeakerManager::store(Speaker speaker)
{
    if (Speaker *registered = find(speaker.id())) {
        *registered = std::move(speaker);
        return;
    }
    m_index.emplace(speaker.id(), m_speakers.size());
    m_speakers.push_back(std::move(speaker));
}

void SpeakerManager::removeAt(std::size_t index)
{
    m_speakers.erase(m_speakers.begin() + std::ptrdiff_t(index));
    m_index.clear();
    for (std::size_t i = 0; i < m_speakers.size(); ++i)
        m_index.emplace(m_speakers[i].id(), i);
}

void SpeakerManager::takeNumber(std::int64_t number)
{
    m_highestSpeakerId = std::max(m_highestSpeakerId, number);
    const auto next = successor(number);
    if (!next)
        m_nextSpeakerId = std::nullopt; // the top of the range is taken: no id is left to hand out
    else if (m_nextSpeakerId)
        m_nextSpeakerId = std::max(*m_nextSpeakerId, *next);
}
