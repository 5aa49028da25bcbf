#include "Audio/VoiceprintAttribution.h"

#include "Audio/ClusterOverlap.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr float minimumNorm = 0.1f;

float dot(const std::vector<float> &a, const std::vector<float> &b)
{
    float sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        sum += a[i] * b[i];
    return sum;
}

bool overlapsAny(const TimeSpan &span, const std::vector<TimeSpan> &regions)
{
    return std::any_of(regions.begin(), regions.end(), [&](const TimeSpan &region) {
        return std::min(region.end, span.end) > std::max(region.start, span.start);
    });
}

} // namespace

VoiceprintAttribution::Voiceprints VoiceprintAttribution::clusterCentroids(const std::vector<DiarizationTurn> &turns)
{
    struct Sum
    {
        std::vector<float> weighted;
        float weight = 0;
    };
    std::map<std::string, Sum> sums;
    for (const auto &turn : turns) {
        if (turn.embedding.empty() || !(turn.quality > 0))
            continue;
        if (std::sqrt(dot(turn.embedding, turn.embedding)) < minimumNorm)
            continue;
        const float weight = turn.quality * float(turn.end - turn.start);
        if (!(weight > 0))
            continue;
        auto [found, added] = sums.try_emplace(turn.cluster);
        Sum &sum = found->second;
        if (added) {
            sum.weighted.resize(turn.embedding.size());
            std::transform(turn.embedding.begin(), turn.embedding.end(), sum.weighted.begin(),
                           [weight](float value) { return weight * value; });
            sum.weight = weight;
            continue;
        }
        if (turn.embedding.size() != sum.weighted.size())
            continue;
        for (std::size_t i = 0; i < sum.weighted.size(); ++i)
            sum.weighted[i] += weight * turn.embedding[i];
        sum.weight += weight;
    }

    Voiceprints voiceprints;
    for (auto &[cluster, sum] : sums) {
        if (!(sum.weight > 0))
            continue;
        for (float &value : sum.weighted)
            value /= sum.weight;
        const float squaredNorm = dot(sum.weighted, sum.weighted);
        if (squaredNorm > 0) {
            const float norm = std::sqrt(squaredNorm);
            for (float &value : sum.weighted)
                value /= norm;
        }
        voiceprints.emplace(cluster, std::move(sum.weighted));
    }
    return voiceprints;
}

float VoiceprintAttribution::cosineDistance(const std::vector<float> &a, const std::vector<float> &b)
{
    constexpr float infinite = std::numeric_limits<float>::infinity();
    if (a.empty() || a.size() != b.size())
        return infinite;
    const float norms = std::sqrt(dot(a, a)) * std::sqrt(dot(b, b));
    if (!(norms > 0))
        return infinite;
    const float similarity = dot(a, b) / norms;
    if (std::isnan(similarity) || similarity < -1)
        return 2;
    return 1 - std::min(similarity, 1.0f);
}

std::set<std::string> VoiceprintAttribution::matchedEchoClusters(const Voiceprints &micCentroids,
                                                                 const Voiceprints &remoteCentroids, float threshold)
{
    std::set<std::string> matched;
    if (remoteCentroids.empty())
        return matched;
    for (const auto &[cluster, voiceprint] : micCentroids) {
        const bool matches = std::any_of(remoteCentroids.begin(), remoteCentroids.end(), [&](const auto &remote) {
            return cosineDistance(voiceprint, remote.second) <= threshold;
        });
        if (matches)
            matched.insert(cluster);
    }
    return matched;
}

std::vector<std::optional<std::string>>
VoiceprintAttribution::resolveMicSegments(const std::vector<TimeSpan> &segments,
                                          const std::vector<DiarizationTurn> &micTurns,
                                          const std::set<std::string> &echoClusters,
                                          const std::vector<TimeSpan> &systemActiveRegions, Numbering numbering)
{
    const ClusterOverlap overlap(micTurns);
    std::vector<bool> isEcho;
    for (const auto &cluster : overlap.clusters())
        isEcho.push_back(echoClusters.contains(cluster));
    std::vector<std::optional<std::string>> labelOf(overlap.clusters().size());
    std::size_t given = 0;
    std::optional<std::string> lastLabel;

    std::vector<std::optional<std::string>> labels;
    labels.reserve(segments.size());
    for (const auto &segment : segments) {
        const std::optional<std::size_t> best = overlap.bestCluster(segment);
        if (!best) {
            lastLabel = lastLabel.value_or("You");
            labels.push_back(lastLabel);
            continue;
        }
        if (isEcho[*best] && overlapsAny(segment, systemActiveRegions)) {
            labels.emplace_back();
            continue;
        }
        if (numbering == Numbering::numberYou) {
            auto &label = labelOf[*best];
            if (!label)
                label = "You " + std::to_string(++given);
            lastLabel = label;
        } else {
            lastLabel = "You";
        }
        labels.push_back(lastLabel);
    }
    return labels;
}
