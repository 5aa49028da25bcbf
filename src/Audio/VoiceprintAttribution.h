#pragma once

#include "Audio/DiarizationTurn.h"
#include "Audio/TimeSpan.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

// Voiceprints of diarized speakers, and the microphone speakers whose voice is
// one of the other side's heard through the loudspeakers.
class VoiceprintAttribution
{
public:
    using Voiceprints = std::map<std::string, std::vector<float>>;

    VoiceprintAttribution() = delete;

    // One unit-length voiceprint per cluster: the mean of its usable turns'
    // embeddings weighted by quality x duration.
    static Voiceprints clusterCentroids(const std::vector<DiarizationTurn> &turns);

    // The microphone clusters with a remote voiceprint at a cosine distance of at
    // most `threshold`.
    static std::set<std::string> matchedEchoClusters(const Voiceprints &micCentroids,
                                                     const Voiceprints &remoteCentroids, float threshold);

    enum class Numbering { flat, numberYou };

    // One label per microphone segment, in order ("You", or "You 1", "You 2", ...
    // numbered by first appearance); nothing for a segment to drop as an echo: its
    // best cluster is an echo cluster while the system track is active.
    static std::vector<std::optional<std::string>>
    resolveMicSegments(const std::vector<TimeSpan> &segments, const std::vector<DiarizationTurn> &micTurns,
                       const std::set<std::string> &echoClusters, const std::vector<TimeSpan> &systemActiveRegions,
                       Numbering numbering);

    // 1 - cosine similarity (at most 2); infinite for empty, unequal or zero vectors.
    static float cosineDistance(const std::vector<float> &a, const std::vector<float> &b);
};
