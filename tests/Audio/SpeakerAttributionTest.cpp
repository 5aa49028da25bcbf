#include "Audio/SpeakerAttribution.h"
#include "Audio/VoiceprintAttribution.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <set>

namespace {

DiarizationTurn turn(double start, double end, const std::string &cluster, std::vector<float> embedding = {},
                     float quality = 1.0f)
{
    return {start, end, cluster, std::move(embedding), quality};
}

std::vector<float> axis(std::size_t index, float length = 1.0f, std::size_t size = 4)
{
    std::vector<float> vector(size, 0.0f);
    vector[index] = length;
    return vector;
}

TEST(SpeakerAttributionTest, SpeakersAreNumberedByTheSpanTheyFirstWin)
{
    const std::vector<DiarizationTurn> turns{turn(0, 2, "2"), turn(2, 4, "1"), turn(4, 6, "2")};
    EXPECT_EQ(SpeakerAttribution::assignLabels({{0, 2}, {2, 4}, {4, 6}}, turns, "Others"),
              (std::vector<std::string>{"Others 1", "Others 2", "Others 1"}));
    EXPECT_TRUE(SpeakerAttribution::assignLabels({}, turns, "Others").empty());
}

TEST(SpeakerAttributionTest, SpansWithoutATurnRepeatTheLabelBeforeThem)
{
    // The first span lies before every turn; the third touches the turn's end only.
    const std::vector<DiarizationTurn> turns{turn(1, 2, "7"), turn(5, 6, "3")};
    EXPECT_EQ(SpeakerAttribution::assignLabels({{0, 1}, {1, 2}, {2, 3}, {5.5, 7}, {8, 9}}, turns, "You"),
              (std::vector<std::string>{"You", "You 1", "You 1", "You 2", "You 2"}));
}

TEST(SpeakerAttributionTest, TheClusterWithTheMostOverlapWins)
{
    struct Case
    {
        const char *name;
        std::vector<DiarizationTurn> turns;
        std::string winner; // of the span 0 ... 3
    };
    const std::vector<Case> cases{
        // Cluster 1 covers 1.0 s and 0.5 s, cluster 2 1.2 s.
        {"totals add up per cluster", {turn(-1, 1, "1"), turn(1.0, 2.2, "2"), turn(2.5, 4, "1")}, "1"},
        {"the larger single overlap", {turn(0, 1, "1"), turn(1, 3, "2")}, "2"},
        {"equal overlap: the first met", {turn(0, 1, "5"), turn(2, 3, "4")}, "5"},
        {"equal totals: the first met", {turn(2, 3, "4"), turn(0, 0.5, "5"), turn(0.5, 1, "5")}, "4"},
        {"turns outside the span do not count", {turn(3, 9, "6"), turn(0, 0.1, "7")}, "7"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A later span that only the expected winner covers repeats the first
        // span's number exactly when that cluster won the first span.
        std::vector<DiarizationTurn> turns = c.turns;
        turns.push_back(turn(20, 21, c.winner));
        EXPECT_EQ(SpeakerAttribution::assignLabels({{0, 3}, {20, 21}}, turns, "Others"),
                  (std::vector<std::string>{"Others 1", "Others 1"}));
    }
}

TEST(VoiceprintAttributionTest, VoiceprintsAreUnitMeansOfUsableTurnsWeightedByQualityAndLength)
{
    const std::vector<DiarizationTurn> turns{
        turn(0, 2, "1", {3, 0, 0, 0}, 0.5f),     // weight 1
        turn(2, 3, "1", {0, 1, 0, 0}, 3.0f),     // weight 3
        turn(3, 4, "1", {0, 0, 9, 0}, 0.0f),     // quality 0
        turn(4, 4, "1", {0, 0, 9, 0}, 1.0f),     // no length
        turn(4, 5, "1", {0, 0, 0.05f, 0}, 1.0f), // norm 0.05
        turn(5, 6, "1", {0, 0, 9}, 1.0f),        // another length than the sum
        turn(0, 1, "2", {}, 1.0f),               // no embedding: cluster 2 gets nothing
        turn(1, 2, "3", {0, 0, 0, 2}, 0.25f),    // a single turn: its direction
    };
    const auto voiceprints = VoiceprintAttribution::clusterCentroids(turns);
    ASSERT_EQ(voiceprints.size(), 2u);
    // Mean (3 x 1 + 0, 0 + 1 x 3) / 4 = (0.75, 0.75), then unit length.
    const std::vector<float> &first = voiceprints.at("1");
    ASSERT_EQ(first.size(), 4u);
    EXPECT_NEAR(first[0], 1 / std::sqrt(2.0f), 1e-6f);
    EXPECT_NEAR(first[1], 1 / std::sqrt(2.0f), 1e-6f);
    EXPECT_EQ(first[2], 0.0f);
    EXPECT_EQ(voiceprints.at("3"), (std::vector<float>{0, 0, 0, 1}));
    EXPECT_TRUE(VoiceprintAttribution::clusterCentroids({}).empty());
}

TEST(VoiceprintAttributionTest, EchoClustersAreMicrophoneVoicesCloseToARemoteOne)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinite = std::numeric_limits<float>::infinity();
    struct Case
    {
        const char *name;
        std::vector<float> mic;
        std::vector<float> remote;
        float threshold;
        bool matches;
    };
    const std::vector<Case> cases{
        {"identical", axis(0), axis(0), 0.6f, true},
        {"similarity 0.41", {0.41f, std::sqrt(1 - 0.41f * 0.41f), 0, 0}, axis(0), 0.6f, true},
        {"similarity 0.39", {0.39f, std::sqrt(1 - 0.39f * 0.39f), 0, 0}, axis(0), 0.6f, false},
        {"orthogonal", axis(0), axis(1), 0.6f, false},
        {"opposite", axis(0), axis(0, -1), 0.6f, false},
        {"opposite within 2", axis(0), axis(0, -1), 2.0f, true},
        {"different lengths", axis(0), axis(0, 1, 5), 0.6f, false},
        {"different lengths, infinite threshold", axis(0), axis(0, 1, 5), infinite, true},
        {"zero vector", axis(0), std::vector<float>(4, 0.0f), 1.5f, false},
        {"not a number", axis(0), {nan, 0, 0, 0}, 1.9f, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto matched =
            VoiceprintAttribution::matchedEchoClusters({{"1", c.mic}, {"2", axis(3)}}, {{"9", c.remote}}, c.threshold);
        EXPECT_EQ(matched.contains("1"), c.matches);
    }
    // A similarity that is not a number (infinite elements) counts as opposite.
    EXPECT_EQ(VoiceprintAttribution::cosineDistance(axis(0), {infinite, 0, 0, 0}), 2.0f);
    EXPECT_TRUE(VoiceprintAttribution::matchedEchoClusters({{"1", axis(0)}}, {}, infinite).empty());
}

TEST(VoiceprintAttributionTest, MicrophoneSegmentsDropOnlyEchoWhileTheSystemSpeaks)
{
    // Cluster "3" is the far side's voice heard through the speakers; the
    // system track is active from 10 s to 20 s.
    const std::vector<DiarizationTurn> micTurns{turn(0, 5, "1"), turn(5, 30, "3"), turn(30, 40, "2")};
    const std::vector<TimeSpan> segments{{-3, -2}, {0, 4}, {11, 15}, {19.5, 22}, {22, 25}, {30, 35}, {36, 38}, {41, 42}};
    const std::vector<TimeSpan> active{{10, 20}};
    const std::set<std::string> echo{"3"};

    using Labels = std::vector<std::optional<std::string>>;
    const std::optional<std::string> none;
    EXPECT_EQ(VoiceprintAttribution::resolveMicSegments(segments, micTurns, echo, active,
                                                        VoiceprintAttribution::Numbering::flat),
              (Labels{"You", "You", none, none, "You", "You", "You", "You"}));
    // Numbered: the echo cluster outside the system's speech is a speaker of its
    // own; a segment without a turn repeats the last label given.
    EXPECT_EQ(VoiceprintAttribution::resolveMicSegments(segments, micTurns, echo, active,
                                                        VoiceprintAttribution::Numbering::numberYou),
              (Labels{"You", "You 1", none, none, "You 2", "You 3", "You 3", "You 3"}));
    // Without echo clusters nothing is dropped.
    EXPECT_EQ(VoiceprintAttribution::resolveMicSegments({{11, 15}}, micTurns, {}, active,
                                                        VoiceprintAttribution::Numbering::numberYou),
              (Labels{"You 1"}));
}

} // namespace
