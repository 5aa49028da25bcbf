#include "Audio/SpeakerAttribution.h"

#include "Audio/ClusterOverlap.h"

#include <optional>

std::vector<std::string> SpeakerAttribution::assignLabels(const std::vector<TimeSpan> &segments,
                                                          const std::vector<DiarizationTurn> &turns,
                                                          const std::string &labelPrefix)
{
    const ClusterOverlap overlap(turns);
    std::vector<std::optional<std::string>> labelOf(overlap.clusters().size());
    std::size_t given = 0;
    std::vector<std::string> labels;
    labels.reserve(segments.size());
    for (const auto &segment : segments) {
        const std::optional<std::size_t> best = overlap.bestCluster(segment);
        if (!best) {
            labels.push_back(labels.empty() ? labelPrefix : labels.back());
            continue;
        }
        auto &label = labelOf[*best];
        if (!label)
            label = labelPrefix + " " + std::to_string(++given);
        labels.push_back(*label);
    }
    return labels;
}
