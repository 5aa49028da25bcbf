#include "Audio/ClusterOverlap.h"

#include <algorithm>
#include <unordered_map>

ClusterOverlap::ClusterOverlap(const std::vector<DiarizationTurn> &turns)
{
    std::unordered_map<std::string, std::size_t> numbers;
    m_turns.reserve(turns.size());
    for (const auto &turn : turns) {
        const auto [found, added] = numbers.try_emplace(turn.cluster, m_clusters.size());
        if (added)
            m_clusters.push_back(turn.cluster);
        m_turns.push_back({turn.start, turn.end, found->second});
    }
    m_totals.assign(m_clusters.size(), 0.0);
}

std::optional<std::size_t> ClusterOverlap::bestCluster(const TimeSpan &span) const
{
    m_met.clear();
    for (const auto &turn : m_turns) {
        const double overlap = std::min(turn.end, span.end) - std::max(turn.start, span.start);
        if (!(overlap > 0))
            continue;
        if (m_totals[turn.cluster] == 0)
            m_met.push_back(turn.cluster);
        m_totals[turn.cluster] += overlap;
    }
    std::optional<std::size_t> best;
    double bestTotal = 0;
    for (std::size_t cluster : m_met) {
        if (!best || m_totals[cluster] > bestTotal) {
            best = cluster;
            bestTotal = m_totals[cluster];
        }
        m_totals[cluster] = 0;
    }
    return best;
}
