// The registry's maintenance operations: moving a segment, listing ids, statistics.
#include "Sonexa/Diarizer/Clustering/SpeakerManager.h"

#include "Sonexa/Diarizer/Clustering/SpeakerNumbers.h"
#include "Sonexa/Shared/FloatText.h"

#include <algorithm>

bool SpeakerManager::reassignSegment(const Uuid &segmentId, const std::string &fromId, const std::string &toId)
{
    Speaker *from = find(fromId);
    Speaker *to = find(toId);
    if (!from || !to) {
        m_logger.warning("One or both speakers not found: from=" + fromId + ", to=" + toId);
        return false;
    }
    const auto found = std::find_if(from->rawEmbeddings.begin(), from->rawEmbeddings.end(),
                                    [&](const RawEmbedding &raw) { return raw.segmentId() == segmentId; });
    if (found == from->rawEmbeddings.end()) {
        m_logger.warning("Segment " + segmentId.toString() + " not found in speaker " + fromId);
        return false;
    }
    // Copied out first: when both ids name one speaker, the erase below moves the entry.
    const RawEmbedding moved = *found;
    from->rawEmbeddings.erase(found);
    to->rawEmbeddings.push_back(moved);
    m_logger.info("Reassigned segment " + segmentId.toString() + " from " + fromId + " to " + toId);
    return true;
}

std::vector<std::string> SpeakerManager::getCurrentSpeakerNames() const
{
    return speakerIds();
}

SpeakerManager::GlobalStats SpeakerManager::getGlobalSpeakerStats() const
{
    if (m_speakers.empty())
        return {};
    GlobalStats stats;
    stats.totalSpeakers = std::int64_t(m_speakers.size());
    std::int64_t updates = 0;
    for (const Speaker &speaker : m_speakers) {
        stats.totalDuration += speaker.duration;
        updates = saturatingAdd(updates, speaker.updateCount);
        if (!speaker.rawEmbeddings.empty())
            ++stats.speakersWithHistory;
    }
    const float rawConfidence = float(updates) / float(stats.totalSpeakers) / 10.0f;
    m_logger.info("Global stats - Speakers: " + std::to_string(stats.totalSpeakers) +
                  ", Duration: " + fixedText(stats.totalDuration, 1) + "s, Avg confidence: " +
                  fixedText(rawConfidence, 2) + ", With history: " + std::to_string(stats.speakersWithHistory));
    stats.averageConfidence = std::min(rawConfidence, 1.0f);
    return stats;
}
