#include "Sonexa/Diarizer/Clustering/SpeakerUtilities.h"
#include "Sonexa/Diarizer/Offline/Utils/VDSPOperations.h"
#include "Sonexa/SonexaTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace {

using namespace std::chrono_literals;
using Level = AppLogger::Level;
using TestEmbeddings::axis;
using TestEmbeddings::of;
constexpr float inf = std::numeric_limits<float>::infinity();

TEST(SpeakerUtilitiesTest, CosineDistanceTable)
{
    struct Case
    {
        std::vector<float> a, b;
        float distance;
        std::optional<Level> logged;
        std::string line;
    };
    const std::vector<Case> cases = {
        {axis(0), axis(0), 0, std::nullopt, ""},
        {axis(0), of({-1}), 2, std::nullopt, ""},
        {axis(0), axis(1), 1, std::nullopt, ""},
        {of({3, 4}), of({6, 8}), 0, std::nullopt, ""},
        {axis(0), axis(0, 255), inf, Level::error, "Invalid embeddings: a.count=256, b.count=255"},
        {{}, {}, inf, Level::error, "Invalid embeddings: a.count=0, b.count=0"},
        {std::vector<float>(256, 0.0f), axis(0), inf, Level::warning, "Zero magnitude embedding detected"},
    };
    for (const auto &c : cases) {
        LogCapture capture;
        EXPECT_EQ(SpeakerUtilities::cosineDistance(c.a, c.b), c.distance) << c.line;
        if (c.logged)
            EXPECT_TRUE(capture.has(*c.logged, c.line)) << c.line;
        else
            EXPECT_TRUE(capture.lines().empty());
    }
}

TEST(SpeakerUtilitiesTest, RoundingNeverGivesANegativeDistance)
{
    std::mt19937 random(7);
    std::normal_distribution<float> normal;
    for (int trial = 0; trial < 200; ++trial) {
        std::vector<float> v(256);
        for (float &value : v)
            value = normal(random) * 3;
        EXPECT_GE(SpeakerUtilities::cosineDistance(v, v), 0.0f);
        const auto unit = VDSPOperations::l2Normalize(v);
        EXPECT_GE(SpeakerUtilities::cosineDistance(unit, unit), 0.0f);
    }
}

TEST(SpeakerUtilitiesTest, AssignmentDecisions)
{
    struct Case
    {
        float distance, duration;
        bool assign, update;
        const char *reason;
    };
    const std::vector<Case> cases = {
        {0.1f, 2, true, false, "Very high confidence match"},
        {0.1f, 4, true, true, "Very high confidence match"},
        {0.5f, 0.5f, false, false, "Duration too short"},
        {0.7f, 5, false, false, "Distance too far"},
        {0.4f, 5, true, true, "Sufficient confidence and duration"},
        {0.5f, 5, true, false, "Sufficient confidence and duration"},
    };
    for (const auto &c : cases) {
        const auto decision =
            SpeakerUtilities::shouldAssignSpeaker(c.distance, c.duration, SpeakerUtilities::AssignmentConfig::macOS());
        EXPECT_EQ(decision.shouldAssign, c.assign) << c.distance << " " << c.duration;
        EXPECT_EQ(decision.shouldUpdate, c.update) << c.distance << " " << c.duration;
        EXPECT_EQ(decision.reason, c.reason);
        EXPECT_EQ(decision.confidence, 1 - c.distance);
    }
}

TEST(SpeakerUtilitiesTest, ValidationLinesAndLevels)
{
    std::vector<float> nan(256, 1.0f);
    nan[2] = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> infinite(256, 0.0f);
    infinite[0] = 1.0f;
    infinite[1] = -inf;
    const std::vector<std::tuple<std::vector<float>, Level, std::string>> cases = {
        {{}, Level::error, "Empty embedding"},
        {of({0.05f}), Level::warning, "Low magnitude embedding: 0.05"},
        {nan, Level::warning, "Low magnitude embedding: nan"},
        {infinite, Level::error, "Embedding contains NaN or Inf"},
    };
    for (const auto &[embedding, level, line] : cases) {
        LogCapture capture;
        EXPECT_FALSE(SpeakerUtilities::validateEmbedding(embedding, 0.1f)) << line;
        EXPECT_TRUE(capture.has(level, line)) << line;
    }
    EXPECT_TRUE(SpeakerUtilities::validateEmbedding(axis(0), 0.1f));
}

TEST(SpeakerUtilitiesTest, SpeakerCreation)
{
    const auto config = SpeakerUtilities::AssignmentConfig::macOS();
    LogCapture capture;
    EXPECT_EQ(SpeakerUtilities::validateSpeakerCreation("1", {}, 0.5f, axis(0), config).failure,
              "Duration 0.5 < minimum 4");
    EXPECT_FALSE(SpeakerUtilities::createSpeaker("1", {}, 5, of({0.01f}), config).has_value());
    EXPECT_TRUE(capture.has(Level::error, "Failed to create speaker: Invalid embedding: failed quality checks"));

    const ManualClock clock;
    const auto speaker = SpeakerUtilities::createSpeaker("4", {}, 5, of({0, 2}), config, clock);
    ASSERT_TRUE(speaker.has_value());
    EXPECT_EQ(speaker->name, "Speaker 4");
    EXPECT_EQ(speaker->currentEmbedding, axis(1));
    EXPECT_EQ(speaker->createdAt, clock.now());
    EXPECT_TRUE(speaker->rawEmbeddings.empty());
}

TEST(SpeakerUtilitiesTest, BlendingAndAveraging)
{
    const auto blended = SpeakerUtilities::updateEmbedding(of({2}), of({0, 5}), 0.5f);
    ASSERT_TRUE(blended.has_value());
    EXPECT_FLOAT_EQ((*blended)[0], 1 / std::sqrt(2.0f));
    EXPECT_FLOAT_EQ((*blended)[1], 1 / std::sqrt(2.0f));

    LogCapture capture;
    EXPECT_FALSE(SpeakerUtilities::updateEmbedding(axis(0), axis(0, 128), 0.5f).has_value());
    EXPECT_TRUE(capture.has(Level::error, "Invalid embeddings for update"));

    EXPECT_FALSE(SpeakerUtilities::averageEmbeddings({}).has_value());
    EXPECT_FALSE(SpeakerUtilities::averageEmbeddings({{}, axis(0)}).has_value());
    const auto mean = SpeakerUtilities::averageEmbeddings({axis(0), axis(0, 10), axis(1)});
    ASSERT_TRUE(mean.has_value());
    EXPECT_FLOAT_EQ((*mean)[0], 1 / std::sqrt(2.0f));
    EXPECT_FLOAT_EQ((*mean)[1], 1 / std::sqrt(2.0f));
}

TEST(SpeakerUtilitiesTest, AddingToAHistoryRespectsItsCapacity)
{
    const ManualClock clock;
    const auto history = [&](std::size_t count) {
        std::vector<RawEmbedding> entries;
        for (std::size_t i = 0; i < count; ++i)
            entries.emplace_back(Uuid::random(), axis(i), clock.now());
        return entries;
    };
    struct Case
    {
        std::size_t before;
        int capacity;
        std::size_t after;
        bool recalculate;
        bool oldestDropped;
    };
    const std::vector<Case> cases = {
        {5, 5, 5, true, true},   {2, 50, 3, true, false},  {1, 50, 2, false, false},
        {0, 0, 1, false, false}, {0, -3, 1, false, false}, {1, 0, 1, false, true},
    };
    for (const auto &c : cases) {
        const auto entries = history(c.before);
        const auto added = SpeakerUtilities::addRawEmbedding(entries, Uuid::random(), of({0, 0, 0, 0, 0, 0, 0, 2}),
                                                             clock.now(), c.capacity);
        ASSERT_TRUE(added.has_value());
        EXPECT_EQ(added->updated.size(), c.after) << c.before << "/" << c.capacity;
        EXPECT_EQ(added->shouldRecalculate, c.recalculate) << c.before << "/" << c.capacity;
        EXPECT_EQ(added->updated.back().embedding(), axis(7));
        if (c.before > 0 && c.after > 1) {
            EXPECT_EQ(added->updated.front().segmentId() == entries.front().segmentId(), !c.oldestDropped);
        }
    }

    LogCapture capture;
    const Uuid segment = Uuid::random();
    EXPECT_FALSE(SpeakerUtilities::addRawEmbedding(history(1), segment, of({0.01f}), clock.now(), 5).has_value());
    EXPECT_TRUE(capture.has(Level::warning, "Invalid embedding for segment " + segment.toString()));
}

TEST(SpeakerUtilitiesTest, RemovingFromAHistory)
{
    const ManualClock clock;
    const RawEmbedding first(Uuid::random(), axis(0), clock.now()), second(Uuid::random(), axis(1), clock.now());
    const auto missing = SpeakerUtilities::removeRawEmbedding({first, second}, Uuid::random());
    EXPECT_EQ(missing.updated.size(), 2u);
    EXPECT_FALSE(missing.removed.has_value());
    EXPECT_FALSE(missing.shouldRecalculate);

    const auto removed = SpeakerUtilities::removeRawEmbedding({first, second}, first.segmentId());
    ASSERT_EQ(removed.updated.size(), 1u);
    EXPECT_EQ(removed.removed->segmentId(), first.segmentId());
    EXPECT_TRUE(removed.shouldRecalculate);
    EXPECT_FALSE(SpeakerUtilities::removeRawEmbedding({first}, first.segmentId()).shouldRecalculate);
}

TEST(SpeakerUtilitiesTest, SegmentUpdate)
{
    const ManualClock clock;
    const std::vector<RawEmbedding> history = {RawEmbedding(Uuid::random(), axis(0), clock.now())};
    EXPECT_FALSE(SpeakerUtilities::updateSpeakerWithSegment(axis(0), history, 3, 0.5f, axis(1), Uuid::random(), 0.9f,
                                                            1.0f, clock)
                     .has_value());
    const auto result = SpeakerUtilities::updateSpeakerWithSegment(axis(0), history, 3, 2, of({0, 4}), Uuid::random(),
                                                                   0.5f, 1.0f, clock);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->updatedDuration, 5.0f);
    ASSERT_EQ(result->updatedRawEmbeddings.size(), 2u);
    EXPECT_EQ(result->updatedRawEmbeddings[1].embedding(), axis(1));
    EXPECT_FALSE(result->shouldRecalculate);
    ASSERT_TRUE(result->updatedMainEmbedding.has_value());
    EXPECT_FLOAT_EQ((*result->updatedMainEmbedding)[1], 1 / std::sqrt(2.0f));
}

TEST(SpeakerUtilitiesTest, MergingThirtyAndThirtyKeepsTheFiftyNewestNewestFirst)
{
    const ManualClock clock;
    std::vector<RawEmbedding> first, second;
    for (int i = 0; i < 30; ++i) {
        first.emplace_back(Uuid::random(), axis(std::size_t(2 * i)), clock.now() + (2 * i) * 1s);
        second.emplace_back(Uuid::random(), axis(std::size_t(2 * i + 1)), clock.now() + (2 * i + 1) * 1s);
    }
    const auto merged = SpeakerUtilities::mergeSpeakers(first, 3, second, 4, 50);
    ASSERT_EQ(merged.mergedRaw.size(), 50u);
    for (std::size_t i = 0; i < 50; ++i)
        EXPECT_EQ(merged.mergedRaw[i].embedding(), axis(59 - i)) << i;
    EXPECT_EQ(merged.mergedDuration, 7.0f);
    ASSERT_TRUE(merged.newMainEmbedding.has_value());
    EXPECT_FLOAT_EQ((*merged.newMainEmbedding)[10], 1 / std::sqrt(50.0f));
    EXPECT_EQ((*merged.newMainEmbedding)[9], 0.0f);

    const auto small = SpeakerUtilities::mergeSpeakers(second, 1, first, 1, 100);
    ASSERT_EQ(small.mergedRaw.size(), 60u);
    EXPECT_EQ(small.mergedRaw.front().embedding(), axis(1)); // concatenation order kept
}

TEST(SpeakerUtilitiesTest, ClosestCandidateKeepsTheFirstOfEqualDistances)
{
    const std::vector<Speaker> candidates = {Speaker(axis(0), {.id = "a"}), Speaker(axis(1), {.id = "b"}),
                                             Speaker(std::vector<float>(256, 0.0f), {.id = "zero"})};
    const auto closest = SpeakerUtilities::findClosestSpeaker(of({1, 1}), candidates);
    ASSERT_TRUE(closest.speaker.has_value());
    EXPECT_EQ(closest.speaker->id(), "a");
    const auto none = SpeakerUtilities::findClosestSpeaker(axis(0), {});
    EXPECT_FALSE(none.speaker.has_value());
    EXPECT_EQ(none.distance, inf);
}

} // namespace
