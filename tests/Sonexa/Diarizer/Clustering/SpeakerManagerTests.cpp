#include "Sonexa/Diarizer/Clustering/SpeakerManager.h"
#include "Sonexa/Diarizer/Clustering/SpeakerUtilities.h"
#include "Sonexa/Diarizer/Core/DiarizerConfig.h"
#include "Sonexa/Diarizer/Offline/Utils/VDSPOperations.h"
#include "Sonexa/Shared/FloatText.h"
#include "Sonexa/SonexaTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace std::chrono_literals;
using Level = AppLogger::Level;
using Permanent = SpeakerManager::PermanentSpeakers;
using TestEmbeddings::axis;
using TestEmbeddings::of;
constexpr float inf = std::numeric_limits<float>::infinity();

// An embedding whose distance to the first axis, once the registry has
// normalised it, is exactly `distance`.
std::vector<float> atDistanceFromFirstAxis(float distance)
{
    const float t = 1 - distance;
    float s = std::sqrt(1 - t * t);
    for (int step = 0; step < 64; ++step) {
        const auto candidate = of({t, s});
        if (SpeakerUtilities::cosineDistance(VDSPOperations::l2Normalize(candidate), axis(0)) == distance)
            return candidate;
        s = std::nextafter(s, step % 2 ? 0.0f : 2.0f);
    }
    ADD_FAILURE() << "no embedding at distance " << distance;
    return {};
}

class SpeakerManagerTest : public ::testing::Test
{
protected:
    ManualClock clock;
    SpeakerManager manager = SpeakerManager::forConfig(DiarizerConfig::defaultConfig(), clock);

    std::vector<std::string> ids() const
    {
        std::vector<std::string> all;
        for (const Speaker &speaker : manager.getSpeakerList())
            all.push_back(speaker.id());
        return all;
    }
    void upsert(const std::string &id, std::vector<float> embedding = axis(0), bool permanent = false)
    {
        manager.upsertSpeaker(id, {.currentEmbedding = std::move(embedding), .isPermanent = permanent});
    }
    std::string nextCreatedId()
    {
        const auto created = manager.assignSpeaker(axis(200), 5);
        return created ? created->id() : "none";
    }
};

TEST_F(SpeakerManagerTest, DefaultThresholdsAreSinglePrecisionProducts)
{
    EXPECT_EQ(manager.speakerThreshold, 0.7f * 1.2f);
    EXPECT_EQ(manager.embeddingThreshold, 0.7f * 0.8f);
    EXPECT_FLOAT_EQ(manager.speakerThreshold, 0.84f);
    EXPECT_FLOAT_EQ(manager.embeddingThreshold, 0.56f);
    EXPECT_EQ(manager.minSpeechDuration, 1.0f);
    EXPECT_EQ(manager.minEmbeddingUpdateDuration, 2.0f);
}

TEST_F(SpeakerManagerTest, FirstSpeakerIsOneAndLogsAnInfiniteDistance)
{
    LogCapture capture;
    const auto created = manager.assignSpeaker(axis(0), 1.0f);
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->id(), "1");
    EXPECT_EQ(created->name, "Speaker 1");
    EXPECT_EQ(created->duration, 1.0f);
    EXPECT_EQ(created->updateCount, 1);
    ASSERT_EQ(created->rawEmbeddings.size(), 1u);
    EXPECT_EQ(created->createdAt, clock.now());
    EXPECT_TRUE(capture.has(Level::info, "Created new speaker 1 (distance to closest: inf)"));
}

TEST_F(SpeakerManagerTest, TooLittleSpeechCreatesNothingAndKeepsTheNextId)
{
    LogCapture capture;
    EXPECT_FALSE(manager.assignSpeaker(axis(0), 0.5f).has_value());
    EXPECT_FALSE(manager.assignSpeaker(axis(0), std::numeric_limits<float>::quiet_NaN()).has_value());
    EXPECT_EQ(manager.speakerCount(), 0u);
    EXPECT_TRUE(capture.has(Level::debug, "Audio segment too short (0.5s) to create new speaker"));
    EXPECT_EQ(nextCreatedId(), "1");
}

TEST_F(SpeakerManagerTest, ThreeBandsOfClosestDistance)
{
    enum class Outcome { refined, attributed, created, dropped };
    struct Case
    {
        const char *name;
        float distance;
        float duration;
        Outcome outcome;
    };
    const float match = manager.speakerThreshold, refine = manager.embeddingThreshold;
    const std::vector<Case> cases = {
        {"below the refine limit", std::nextafter(refine, 0.0f), 0.2f, Outcome::refined},
        {"exactly the refine limit", refine, 0.2f, Outcome::attributed},
        {"just below the match limit", std::nextafter(match, 0.0f), 0.2f, Outcome::attributed},
        {"exactly the match limit", match, 1.0f, Outcome::created},
        {"exactly the match limit, too short", match, 0.5f, Outcome::dropped},
    };
    for (const auto &c : cases) {
        ManualClock caseClock;
        SpeakerManager registry = SpeakerManager::forConfig(DiarizerConfig::defaultConfig(), caseClock);
        registry.assignSpeaker(axis(0), 2.0f);
        caseClock.advance(10s);
        LogCapture capture;

        const auto result = registry.assignSpeaker(atDistanceFromFirstAxis(c.distance), c.duration);
        const Speaker first = *registry.getSpeaker("1");
        switch (c.outcome) {
        case Outcome::refined:
            ASSERT_TRUE(result.has_value()) << c.name;
            EXPECT_EQ(result->id(), "1");
            EXPECT_EQ(first.updateCount, 2) << c.name;
            EXPECT_EQ(first.rawEmbeddings.size(), 2u) << c.name;
            EXPECT_NE(first.currentEmbedding, axis(0)) << c.name;
            break;
        case Outcome::attributed:
            ASSERT_TRUE(result.has_value()) << c.name;
            EXPECT_EQ(result->id(), "1");
            EXPECT_EQ(first.updateCount, 1) << c.name;
            EXPECT_EQ(first.rawEmbeddings.size(), 1u) << c.name;
            EXPECT_EQ(first.currentEmbedding, axis(0)) << c.name;
            break;
        case Outcome::created:
            ASSERT_TRUE(result.has_value()) << c.name;
            EXPECT_EQ(result->id(), "2") << c.name;
            EXPECT_TRUE(capture.has(Level::info, "Created new speaker 2 (distance to closest: " + floatText(c.distance) + ")"));
            break;
        case Outcome::dropped:
            EXPECT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(registry.speakerCount(), 1u) << c.name;
            break;
        }
        const bool attributed = c.outcome == Outcome::refined || c.outcome == Outcome::attributed;
        EXPECT_EQ(first.duration, attributed ? 2.0f + c.duration : 2.0f) << c.name;
        EXPECT_EQ(first.updatedAt == caseClock.now(), attributed) << c.name;
    }
}

TEST_F(SpeakerManagerTest, WrongSizedEmbeddingsAreRefused)
{
    for (std::size_t size : {0u, 255u, 257u}) {
        LogCapture capture;
        EXPECT_FALSE(manager.assignSpeaker(std::vector<float>(size, 0.5f), 5).has_value());
        EXPECT_TRUE(capture.has(Level::error, "Invalid embedding size: " + std::to_string(size)));
    }
    EXPECT_EQ(manager.speakerCount(), 0u);
    EXPECT_EQ(nextCreatedId(), "1");
}

TEST_F(SpeakerManagerTest, AZeroEmbeddingMakesASpeakerThatNothingJoins)
{
    const auto silent = manager.assignSpeaker(std::vector<float>(256, 0.0f), 2);
    ASSERT_TRUE(silent.has_value());
    EXPECT_EQ(silent->currentEmbedding, std::vector<float>(256, 0.0f));
    EXPECT_TRUE(silent->rawEmbeddings.empty());
    EXPECT_EQ(manager.assignSpeaker(std::vector<float>(256, 0.0f), 2)->id(), "2");
    EXPECT_EQ(manager.assignSpeaker(axis(0), 2)->id(), "3");
}

TEST_F(SpeakerManagerTest, EqualDistancesGoToTheSpeakerRegisteredFirst)
{
    manager.assignSpeaker(axis(0), 2);
    manager.assignSpeaker(axis(1), 2);
    ASSERT_EQ(manager.speakerCount(), 2u);
    for (int repeat = 0; repeat < 3; ++repeat) {
        SpeakerManager copy = manager;
        EXPECT_EQ(copy.assignSpeaker(of({1, 1}), 2)->id(), "1");
    }
}

TEST_F(SpeakerManagerTest, FindSpeakerIncludesTheThresholdWhereAssignmentDoesNot)
{
    manager.assignSpeaker(axis(0), 2);
    const auto embedding = atDistanceFromFirstAxis(0.5f);
    const auto normalized = VDSPOperations::l2Normalize(embedding);
    const auto found = manager.findSpeaker(normalized, 0.5f);
    EXPECT_EQ(found.id, "1");
    EXPECT_EQ(found.distance, 0.5f);
    EXPECT_FALSE(manager.assignSpeaker(embedding, 0.5f, 1.0f, 0.5f).has_value());

    const auto far = manager.findSpeaker(normalized, 0.4f);
    EXPECT_FALSE(far.id.has_value());
    EXPECT_EQ(far.distance, inf);
}

TEST_F(SpeakerManagerTest, MatchingSpeakersSortByDistanceKeepingRegistrationOrder)
{
    upsert("far", of({0, 0, 1}));
    upsert("b", axis(1));
    upsert("a", axis(0));
    const auto matches = manager.findMatchingSpeakers(of({1, 1}), 0.5f);
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[0].id, "b");
    EXPECT_EQ(matches[1].id, "a");
}

TEST_F(SpeakerManagerTest, IdsSortAsText)
{
    upsert("2");
    upsert("10", axis(1), true);
    upsert("1b", axis(2), true);
    EXPECT_EQ(manager.speakerIds(), (std::vector<std::string>{"10", "1b", "2"}));
    EXPECT_EQ(manager.getCurrentSpeakerNames(), manager.speakerIds());
    EXPECT_EQ(manager.permanentSpeakerIds(), (std::vector<std::string>{"10", "1b"}));
}

TEST_F(SpeakerManagerTest, UpsertedNumbersRaiseTheNextId)
{
    struct Case
    {
        std::vector<std::string> upserted;
        std::string next;
    };
    const std::vector<Case> cases = {
        {{"7"}, "8"}, {{"7", "+9"}, "10"}, {{"9", "3"}, "10"}, {{"-4", "bob", "007"}, "8"}, {{"x"}, "1"},
    };
    for (const auto &c : cases) {
        SpeakerManager registry = SpeakerManager::forConfig(DiarizerConfig::defaultConfig(), clock);
        for (const auto &id : c.upserted)
            registry.upsertSpeaker(id, {.currentEmbedding = axis(0)});
        EXPECT_EQ(registry.assignSpeaker(axis(100), 2)->id(), c.next) << c.upserted.front();
    }
}

TEST_F(SpeakerManagerTest, UpsertIntoARegisteredSpeaker)
{
    LogCapture capture;
    manager.upsertSpeaker("4", {.name = "Dana", .currentEmbedding = of({3, 4}), .isPermanent = true});
    EXPECT_TRUE(capture.has(Level::info, "Inserted new speaker: 4"));
    const Speaker inserted = *manager.getSpeaker("4");
    EXPECT_FLOAT_EQ(inserted.currentEmbedding[0], 0.6f);

    clock.advance(1min);
    manager.upsertSpeaker("4", {.currentEmbedding = of({3, 4}), .duration = 8, .updateCount = 6});
    EXPECT_TRUE(capture.has(Level::info, "Updated existing speaker: 4"));
    const Speaker updated = *manager.getSpeaker("4");
    EXPECT_EQ(updated.currentEmbedding, of({3, 4}));
    EXPECT_EQ(updated.createdAt, inserted.createdAt);
    EXPECT_EQ(updated.updatedAt, clock.now());
    EXPECT_TRUE(updated.isPermanent);
    EXPECT_EQ(updated.name, "Dana");
    EXPECT_EQ(updated.duration, 8.0f);
    EXPECT_EQ(updated.updateCount, 6);
}

TEST_F(SpeakerManagerTest, ResetKeepingPermanentSpeakers)
{
    upsert("3", axis(0), true);
    upsert("carol", axis(1), true);
    upsert("7", axis(2));
    LogCapture capture;
    manager.reset(Permanent::protect);
    EXPECT_EQ(ids(), (std::vector<std::string>{"3", "carol"}));
    EXPECT_TRUE(capture.has(Level::info, "Speaker database reset"));
    EXPECT_EQ(nextCreatedId(), "4");

    manager.reset(Permanent::disregard);
    EXPECT_EQ(manager.speakerCount(), 0u);
    EXPECT_EQ(nextCreatedId(), "1");
}

TEST_F(SpeakerManagerTest, SeedingKnownSpeakers)
{
    struct Case
    {
        const char *name;
        std::vector<std::string> registered; // the last one permanent when `lastPermanent`
        bool lastPermanent;
        std::vector<std::string> given;
        SpeakerInitializationMode mode;
        Permanent permanent;
        std::vector<std::string> after;
        std::string givenNameOf2; // the name that speaker "2" has afterwards, when it exists
        std::string next;
        std::string line;
    };
    using Mode = SpeakerInitializationMode;
    const std::vector<Case> cases = {
        {"skip keeps the registered speaker", {"1", "2", "3", "4", "5"}, false, {"2"}, Mode::skip, Permanent::protect,
         {"1", "2", "3", "4", "5"}, "2", "6", "Speaker 2 is already initialized. Skipping new speaker."},
        {"overwrite refuses a permanent speaker", {"2"}, true, {"2"}, Mode::overwrite, Permanent::protect, {"2"}, "2",
         "3", "Failed to overwrite Speaker 2 because it is permanent. Skipping"},
        {"overwrite replaces", {"2"}, false, {"2"}, Mode::overwrite, Permanent::protect, {"2"}, "given", "3",
         "Speaker 2 is already initialized. Overwriting old speaker."},
        {"merge refuses a permanent speaker", {"2"}, true, {"2"}, Mode::merge, Permanent::protect, {"2"}, "2", "3",
         "Failed to merge Speaker 2 into Speaker 2 because the existing speaker is permanent. Skipping"},
        {"merge folds in", {"2"}, true, {"2"}, Mode::merge, Permanent::disregard, {"2"}, "given", "3",
         "Speaker 2 is already initialized. Merging with old speaker."},
        {"reset starts over", {"1", "9"}, false, {"4", "erin"}, Mode::reset, Permanent::disregard, {"4", "erin"}, "",
         "5", "Initialized with 2 known speakers, next ID will be: 5"},
    };
    for (const auto &c : cases) {
        SpeakerManager registry = SpeakerManager::forConfig(DiarizerConfig::defaultConfig(), clock);
        for (std::size_t i = 0; i < c.registered.size(); ++i)
            registry.upsertSpeaker(c.registered[i],
                                   {.currentEmbedding = axis(i),
                                    .isPermanent = c.lastPermanent && i + 1 == c.registered.size()});
        std::vector<Speaker> given;
        for (const auto &id : c.given)
            given.emplace_back(axis(50), Speaker::Options{.id = id, .name = "given"}, clock);
        LogCapture capture;
        registry.initializeKnownSpeakers(given, c.mode, c.permanent);

        std::vector<std::string> after;
        for (const Speaker &speaker : registry.getSpeakerList())
            after.push_back(speaker.id());
        EXPECT_EQ(after, c.after) << c.name;
        if (const auto two = registry.getSpeaker("2")) {
            EXPECT_EQ(two->name, c.givenNameOf2) << c.name;
        }
        EXPECT_EQ(registry.assignSpeaker(axis(200), 2)->id(), c.next) << c.name;
        EXPECT_TRUE(capture.has(c.line.starts_with("Initialized") ? Level::info : Level::warning, c.line)) << c.name;
    }
}

TEST_F(SpeakerManagerTest, SeedingSkipsWrongSizesAndKeepsLongHistories)
{
    Speaker seeded(axis(0), {.id = "1"}, clock);
    for (int i = 0; i < 100; ++i)
        seeded.rawEmbeddings.emplace_back(Uuid::random(), axis(std::size_t(i)), clock.now());
    LogCapture capture;
    manager.initializeKnownSpeakers({Speaker(axis(0, 128), {.id = "short"}), seeded}, SpeakerInitializationMode::skip,
                                    Permanent::protect);
    EXPECT_TRUE(capture.has(Level::warning, "Skipping speaker short - invalid embedding size: 128"));
    EXPECT_TRUE(capture.has(Level::info, "Initialized known speaker: 1 with 100 raw embeddings"));
    EXPECT_FALSE(manager.hasSpeaker("short"));
    ASSERT_EQ(manager.getSpeaker("1")->rawEmbeddings.size(), 100u);

    manager.assignSpeaker(of({1, 0.2f}), 1); // close to the seeded voiceprint, the first axis
    const Speaker refined = *manager.getSpeaker("1");
    ASSERT_EQ(refined.rawEmbeddings.size(), 100u);
    EXPECT_EQ(refined.rawEmbeddings.front().embedding(), axis(1));
}

TEST_F(SpeakerManagerTest, MergingSpeakers)
{
    manager.upsertSpeaker("1", {.currentEmbedding = axis(0), .duration = 3});
    manager.upsertSpeaker("2", {.currentEmbedding = axis(1), .duration = 4, .isPermanent = true});

    manager.mergeSpeaker("2", "1", std::nullopt, Permanent::protect);
    manager.mergeSpeaker("1", "1", std::nullopt, Permanent::disregard);
    manager.mergeSpeaker("1", "missing", std::nullopt, Permanent::disregard);
    EXPECT_EQ(manager.speakerCount(), 2u);

    manager.mergeSpeaker("2", "1", std::string("Both"), Permanent::disregard);
    EXPECT_EQ(ids(), (std::vector<std::string>{"1"}));
    EXPECT_EQ(manager.getSpeaker("1")->duration, 7.0f);
    EXPECT_EQ(manager.getSpeaker("1")->name, "Both");
}

TEST_F(SpeakerManagerTest, MergeablePairsPointAtThePermanentSpeaker)
{
    struct Case
    {
        bool firstPermanent, secondPermanent;
        Permanent permanent;
        std::vector<SpeakerManager::MergePair> pairs;
    };
    const std::vector<Case> cases = {
        {false, false, Permanent::protect, {{"second", "first"}}},
        {false, true, Permanent::protect, {{"first", "second"}}},
        {true, true, Permanent::protect, {}},
        {true, true, Permanent::disregard, {{"first", "second"}}},
    };
    for (const auto &c : cases) {
        SpeakerManager registry = SpeakerManager::forConfig(DiarizerConfig::defaultConfig(), clock);
        registry.upsertSpeaker("first", {.currentEmbedding = axis(0), .isPermanent = c.firstPermanent});
        registry.upsertSpeaker("second", {.currentEmbedding = of({1, 0.2f}), .isPermanent = c.secondPermanent});
        registry.upsertSpeaker("other", {.currentEmbedding = axis(5)});
        EXPECT_EQ(registry.findMergeablePairs(std::nullopt, c.permanent), c.pairs);
    }
}

TEST_F(SpeakerManagerTest, RemovingSpeakers)
{
    upsert("1");
    upsert("2", axis(1), true);
    LogCapture capture;
    manager.removeSpeaker("2", Permanent::protect);
    manager.removeSpeaker("9", Permanent::protect);
    manager.removeSpeaker("1", Permanent::protect);
    EXPECT_TRUE(capture.has(Level::warning, "Failed to remove speaker: 2 (Speaker is permanent)"));
    EXPECT_TRUE(capture.has(Level::warning, "Failed to remove speaker: 9 (Speaker not found)"));
    EXPECT_TRUE(capture.has(Level::info, "Removing speaker: 1"));
    EXPECT_EQ(ids(), (std::vector<std::string>{"2"}));

    manager.removeSpeakers([](const Speaker &) { return true; });
    EXPECT_EQ(manager.speakerCount(), 1u);
    manager.removeSpeakers([](const Speaker &) { return true; }, Permanent::disregard);
    EXPECT_TRUE(capture.has(Level::info, "Removing speaker 2 based on predicate"));
    EXPECT_EQ(manager.speakerCount(), 0u);
}

TEST_F(SpeakerManagerTest, InactiveSpeakersGoStrictlyBeforeTheCutOff)
{
    upsert("old");
    clock.advance(10s);
    const auto cutOff = clock.now();
    upsert("exact");
    clock.advance(10s);
    upsert("new");
    upsert("kept", axis(1), true);
    manager.upsertSpeaker("kept", {.currentEmbedding = axis(1), .updatedAt = cutOff - 1h});

    LogCapture capture;
    manager.removeSpeakersInactive(cutOff, Permanent::protect);
    EXPECT_EQ(ids(), (std::vector<std::string>{"exact", "new", "kept"}));
    EXPECT_TRUE(capture.has(Level::info, "Removing speaker old due to inactivity"));
    manager.removeSpeakersInactive(std::chrono::duration<double>(5.0), Permanent::disregard);
    EXPECT_EQ(ids(), (std::vector<std::string>{"new"}));
}

TEST_F(SpeakerManagerTest, PermanenceFlags)
{
    upsert("1");
    LogCapture capture;
    manager.makeSpeakerPermanent("1");
    manager.makeSpeakerPermanent("2");
    EXPECT_TRUE(manager.getSpeaker("1")->isPermanent);
    EXPECT_TRUE(capture.has(Level::info, "Marking speaker 1 as permanent."));
    EXPECT_TRUE(capture.has(Level::warning, "Failed to mark speaker 2 as permanent (speaker not found)."));
    manager.revokePermanence("1");
    manager.revokePermanence("2");
    EXPECT_FALSE(manager.getSpeaker("1")->isPermanent);
    EXPECT_TRUE(capture.has(Level::info, "Revoking permanence from speaker 1."));
    EXPECT_TRUE(capture.has(Level::warning, "Failed to revoke permanence from speaker 2 (speaker not found)."));
    manager.makeSpeakerPermanent("1");
    manager.resetPermanentFlags();
    EXPECT_TRUE(manager.permanentSpeakerIds().empty());
}

TEST_F(SpeakerManagerTest, NoSpeakerIsCreatedOnceTheIdsRunOut)
{
    const std::string top = std::to_string(std::numeric_limits<std::int64_t>::max());
    upsert(top);
    LogCapture capture;
    EXPECT_FALSE(manager.assignSpeaker(axis(100), 5).has_value());
    EXPECT_EQ(manager.speakerCount(), 1u);
    EXPECT_EQ(manager.getSpeaker(top)->currentEmbedding, axis(0));
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].level, Level::error);

    manager.reset(Permanent::disregard);
    EXPECT_EQ(nextCreatedId(), "1");
}

TEST_F(SpeakerManagerTest, ReassigningASegment)
{
    manager.assignSpeaker(axis(0), 2);
    manager.assignSpeaker(axis(1), 2);
    const Uuid segment = manager.getSpeaker("1")->rawEmbeddings[0].segmentId();
    LogCapture capture;
    EXPECT_FALSE(manager.reassignSegment(Uuid::random(), "1", "2"));
    EXPECT_FALSE(manager.reassignSegment(segment, "1", "9"));
    EXPECT_TRUE(capture.has(Level::warning, "One or both speakers not found: from=1, to=9"));
    EXPECT_EQ(manager.getSpeaker("1")->rawEmbeddings.size(), 1u);

    EXPECT_TRUE(manager.reassignSegment(segment, "1", "2"));
    EXPECT_TRUE(capture.has(Level::info, "Reassigned segment " + segment.toString() + " from 1 to 2"));
    EXPECT_TRUE(manager.getSpeaker("1")->rawEmbeddings.empty());
    EXPECT_EQ(manager.getSpeaker("2")->rawEmbeddings.size(), 2u);
    EXPECT_EQ(manager.getSpeaker("1")->currentEmbedding, axis(0));
}

TEST_F(SpeakerManagerTest, GlobalStatistics)
{
    LogCapture capture;
    const auto empty = manager.getGlobalSpeakerStats();
    EXPECT_EQ(empty.totalSpeakers, 0);
    EXPECT_TRUE(capture.lines().empty());

    manager.upsertSpeaker("1", {.currentEmbedding = axis(0), .duration = 1.25f, .updateCount = 12});
    manager.upsertSpeaker("2", {.currentEmbedding = axis(1),
                                .duration = 2.5f,
                                .rawEmbeddings = {RawEmbedding(Uuid::random(), axis(1), clock.now())},
                                .updateCount = 30});
    const auto stats = manager.getGlobalSpeakerStats();
    EXPECT_EQ(stats.totalSpeakers, 2);
    EXPECT_EQ(stats.totalDuration, 3.75f);
    EXPECT_EQ(stats.averageConfidence, 1.0f);
    EXPECT_EQ(stats.speakersWithHistory, 1);
    EXPECT_TRUE(capture.has(Level::info,
                            "Global stats - Speakers: 2, Duration: 3.8s, Avg confidence: 2.10, With history: 1"));
}

TEST_F(SpeakerManagerTest, ACopyIsAnIndependentRegistry)
{
    manager.assignSpeaker(axis(0), 2);
    SpeakerManager copy = manager;
    copy.assignSpeaker(axis(1), 2);
    copy.removeSpeaker("1", Permanent::disregard);
    EXPECT_EQ(ids(), (std::vector<std::string>{"1"}));
    EXPECT_EQ(copy.speakerIds(), (std::vector<std::string>{"2"}));
    EXPECT_EQ(manager.assignSpeaker(axis(1), 2)->id(), "2");
}

} // namespace
