#pragma once

#include "Audio/DiarizationTurn.h"
#include "Audio/TimeSpan.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// Finds, for a time span, the turns' cluster with the largest total overlap.
// The clusters are numbered once, so that each span's totals need no text keys.
class ClusterOverlap
{
public:
    explicit ClusterOverlap(const std::vector<DiarizationTurn> &turns);

    // Index (into clusters()) of the cluster whose turns overlap `span` the most;
    // only positive overlaps count, and on equal totals the cluster met first
    // among the overlapping turns wins. Nothing when no turn overlaps.
    std::optional<std::size_t> bestCluster(const TimeSpan &span) const;

    const std::vector<std::string> &clusters() const { return m_clusters; }

private:
    struct Turn
    {
        double start;
        double end;
        std::size_t cluster;
    };
    std::vector<Turn> m_turns;
    std::vector<std::string> m_clusters;
    mutable std::vector<double> m_totals;
    mutable std::vector<std::size_t> m_met; // clusters in the order the current span met them
};
