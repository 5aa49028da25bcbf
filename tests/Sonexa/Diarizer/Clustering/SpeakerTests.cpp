#include "Sonexa/Diarizer/Clustering/SendableSpeaker.h"
#include "Sonexa/Diarizer/Clustering/Speaker.h"
#include "Sonexa/Diarizer/Offline/Utils/VDSPOperations.h"
#include "Sonexa/SonexaTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace std::chrono_literals;
using TestEmbeddings::axis;
using TestEmbeddings::of;

// A raw embedding along `index` at `seconds` after the clock's start.
RawEmbedding rawAt(std::size_t index, const ManualClock &clock, std::chrono::seconds seconds = 0s)
{
    return RawEmbedding(Uuid::random(), axis(index), clock.now() + seconds);
}

TEST(SpeakerTest, CreationNormalisesAndDefaultsNameToId)
{
    const Speaker speaker({3, 0, 4}, {.id = "5"});
    EXPECT_FLOAT_EQ(speaker.currentEmbedding[0], 0.6f);
    EXPECT_EQ(speaker.currentEmbedding[1], 0.0f);
    EXPECT_FLOAT_EQ(speaker.currentEmbedding[2], 0.8f);
    EXPECT_EQ(speaker.name, "5");
    EXPECT_EQ(speaker.updateCount, 1);
    EXPECT_TRUE(speaker.rawEmbeddings.empty());

    const Speaker anonymous(axis(0));
    EXPECT_EQ(anonymous.id().size(), 36u);
    EXPECT_EQ(anonymous.name, anonymous.id());
    EXPECT_TRUE(Uuid::fromString(anonymous.id()).has_value());
    EXPECT_EQ(anonymous.id().find_first_of("abcdef"), std::string::npos);
}

TEST(SpeakerTest, WeakRawEmbeddingChangesNothing)
{
    ManualClock clock;
    Speaker speaker(axis(0), {.id = "1"}, clock);
    const auto before = speaker.updatedAt;
    clock.advance(5s);
    speaker.addRawEmbedding(RawEmbedding(Uuid::random(), std::vector<float>(256, 0.0f), clock.now()), clock);
    EXPECT_TRUE(speaker.rawEmbeddings.empty());
    EXPECT_EQ(speaker.updatedAt, before);
}

TEST(SpeakerTest, TheFiftyFirstRawEmbeddingDropsTheFirst)
{
    ManualClock clock;
    Speaker speaker(axis(0), {.id = "1"}, clock);
    for (std::size_t i = 0; i < 51; ++i)
        speaker.addRawEmbedding(rawAt(i, clock), clock);
    ASSERT_EQ(speaker.rawEmbeddings.size(), 50u);
    EXPECT_EQ(speaker.rawEmbeddings.front().embedding(), axis(1));
    EXPECT_EQ(speaker.rawEmbeddings.back().embedding(), axis(50));
}

TEST(SpeakerTest, VoiceprintIsTheMeanOfEntriesAsLongAsTheFirst)
{
    ManualClock clock;
    Speaker speaker(axis(5), {.id = "1"}, clock);
    speaker.rawEmbeddings = {rawAt(0, clock), RawEmbedding(Uuid::random(), axis(1, 128), clock.now()),
                             rawAt(2, clock)};
    speaker.recalculateMainEmbedding(clock);
    const float half = 1 / std::sqrt(2.0f);
    EXPECT_FLOAT_EQ(speaker.currentEmbedding[0], half);
    EXPECT_EQ(speaker.currentEmbedding[1], 0.0f);
    EXPECT_FLOAT_EQ(speaker.currentEmbedding[2], half);

    speaker.rawEmbeddings.insert(speaker.rawEmbeddings.begin(), RawEmbedding(Uuid::random(), {}, clock.now()));
    const auto before = speaker.currentEmbedding;
    speaker.recalculateMainEmbedding(clock);
    EXPECT_EQ(speaker.currentEmbedding, before);
}

TEST(SpeakerTest, RefiningBlendsTheRecomputedMeanTowardTheNewEmbedding)
{
    ManualClock clock;
    Speaker speaker(axis(0), {.id = "1", .duration = 2}, clock);
    speaker.addRawEmbedding(rawAt(0, clock), clock);
    clock.advance(1s);
    speaker.updateMainEmbedding(1.5f, axis(1), Uuid::random(), 0.9f, clock);

    ASSERT_EQ(speaker.rawEmbeddings.size(), 2u);
    EXPECT_EQ(speaker.rawEmbeddings[1].embedding(), axis(1));
    const float m = 1 / std::sqrt(2.0f);
    const float a = 0.9f * m, b = 0.9f * m + 0.1f;
    const float norm = std::sqrt(a * a + b * b);
    EXPECT_NEAR(speaker.currentEmbedding[0], a / norm, 1e-6);
    EXPECT_NEAR(speaker.currentEmbedding[1], b / norm, 1e-6);
    EXPECT_EQ(speaker.updateCount, 2);
    EXPECT_EQ(speaker.duration, 3.5f);
    EXPECT_EQ(speaker.updatedAt, clock.now());

    std::vector<float> weak(256, 0.0f);
    weak[3] = 0.09f; // a sum of squares of 0.0081
    const Speaker before = speaker;
    speaker.updateMainEmbedding(9, weak, Uuid::random(), 0.9f, clock);
    EXPECT_EQ(speaker.rawEmbeddings.size(), 2u);
    EXPECT_EQ(speaker.duration, before.duration);
    EXPECT_EQ(speaker.updateCount, before.updateCount);
    EXPECT_EQ(speaker.currentEmbedding, before.currentEmbedding);
}

TEST(SpeakerTest, RemovingARawEmbeddingRecomputesTheVoiceprint)
{
    ManualClock clock;
    Speaker speaker(axis(0), {.id = "1"}, clock);
    const RawEmbedding first = rawAt(0, clock), second = rawAt(1, clock);
    speaker.addRawEmbedding(first, clock);
    speaker.addRawEmbedding(second, clock);

    EXPECT_FALSE(speaker.removeRawEmbedding(Uuid::random(), clock).has_value());
    const auto removed = speaker.removeRawEmbedding(first.segmentId(), clock);
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(removed->segmentId(), first.segmentId());
    EXPECT_EQ(speaker.currentEmbedding, axis(1));
    speaker.removeRawEmbedding(second.segmentId(), clock);
    EXPECT_EQ(speaker.currentEmbedding, axis(1)); // an emptied history leaves the voiceprint
}

TEST(SpeakerTest, MergingThirtyAndThirtyKeepsTheFiftyNewest)
{
    ManualClock clock;
    Speaker receiver(axis(0), {.id = "1", .duration = 10, .isPermanent = true}, clock);
    Speaker other(axis(1), {.id = "2", .duration = 5}, clock);
    // Receiver entries at seconds 0, 2, 4, ...; the other's at 1, 3, 5, ...; embeddings say who and when.
    for (int i = 0; i < 30; ++i) {
        receiver.rawEmbeddings.emplace_back(Uuid::random(), axis(std::size_t(2 * i)), clock.now() + (2 * i) * 1s);
        other.rawEmbeddings.emplace_back(Uuid::random(), axis(std::size_t(2 * i + 1)), clock.now() + (2 * i + 1) * 1s);
    }
    receiver.updateCount = 4;
    other.updateCount = 7;
    const auto createdAt = receiver.createdAt;
    clock.advance(1h);
    receiver.mergeWith(other, std::string("Alice"), clock);

    ASSERT_EQ(receiver.rawEmbeddings.size(), 50u);
    for (std::size_t i = 0; i < 50; ++i)
        EXPECT_EQ(receiver.rawEmbeddings[i].embedding(), axis(59 - i)) << i;
    EXPECT_EQ(receiver.duration, 15.0f);
    EXPECT_EQ(receiver.updateCount, 11);
    EXPECT_EQ(receiver.name, "Alice");
    EXPECT_EQ(receiver.id(), "1");
    EXPECT_EQ(receiver.createdAt, createdAt);
    EXPECT_TRUE(receiver.isPermanent);
    EXPECT_EQ(receiver.updatedAt, clock.now());

    receiver.addRawEmbedding(rawAt(100, clock), clock);
    EXPECT_EQ(receiver.rawEmbeddings.front().embedding(), axis(58));
}

TEST(SpeakerTest, UpdateCountsHoldAtTheTopOfTheRange)
{
    Speaker receiver(axis(0), {.id = "1"});
    Speaker other(axis(1), {.id = "2"});
    receiver.updateCount = std::numeric_limits<std::int64_t>::max() - 1;
    other.updateCount = 5;
    receiver.mergeWith(other);
    EXPECT_EQ(receiver.updateCount, std::numeric_limits<std::int64_t>::max());
    receiver.updateMainEmbedding(1, axis(2), Uuid::random(), 0.9f);
    EXPECT_EQ(receiver.updateCount, std::numeric_limits<std::int64_t>::max());
}

TEST(SpeakerTest, EqualityAndHashing)
{
    const Speaker a(axis(0), {.id = "1", .name = "Alice"});
    const Speaker b(axis(1), {.id = "1", .name = "Bob"});
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<Speaker>{}(a), std::hash<Speaker>{}(b));

    const SendableSpeaker sa = a.toSendable(), sb = b.toSendable();
    EXPECT_NE(sa, sb);
    EXPECT_EQ(std::hash<SendableSpeaker>{}(sa), std::hash<SendableSpeaker>{}(sb));
}

TEST(SendableSpeakerTest, NumericIdsAndLabels)
{
    struct Case
    {
        std::string id;
        std::string name;
        std::optional<std::int64_t> numericId;
        std::string label;
    };
    const std::vector<Case> cases = {
        {"7", "", 7, "Speaker #7"},
        {"+9", "Bob", 9, "Bob"},
        {"-3", "", -3, "Speaker #-3"},
        {"alice", "Alice", std::nullopt, "Alice"},
        {"12a", "x", std::nullopt, "x"},
        {"99999999999999999999", "big", std::nullopt, "big"},
    };
    for (const auto &c : cases) {
        const SendableSpeaker sendable(Speaker(axis(0), {.id = c.id, .name = c.name}));
        if (c.numericId)
            EXPECT_EQ(sendable.id, *c.numericId) << c.id;
        else
            EXPECT_GE(sendable.id, 0) << c.id;
        EXPECT_EQ(sendable.label(), c.label) << c.id;
    }
}

TEST(SpeakerTest, JsonKeepsTheKeysInOrderAndRoundTrips)
{
    ManualClock clock;
    Speaker speaker(of({0.6f, 0.8f}), {.id = "3", .name = "Carol", .duration = 4.5f, .isPermanent = true}, clock);
    clock.advance(1500ms);
    speaker.addRawEmbedding(rawAt(1, clock), clock);
    speaker.updateCount = 3;

    const nlohmann::ordered_json json = speaker.toJson();
    std::vector<std::string> keys;
    for (const auto &item : json.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "currentEmbedding", "duration", "createdAt", "updatedAt",
                                              "updateCount", "rawEmbeddings", "isPermanent"}));
    std::vector<std::string> rawKeys;
    for (const auto &item : json["rawEmbeddings"][0].items())
        rawKeys.push_back(item.key());
    EXPECT_EQ(rawKeys, (std::vector<std::string>{"segmentId", "embedding", "timestamp"}));

    const Speaker decoded = Speaker::fromJson(nlohmann::ordered_json::parse(json.dump()));
    EXPECT_EQ(decoded.toJson(), json);
    EXPECT_EQ(decoded.updatedAt, speaker.updatedAt);
    EXPECT_EQ(decoded.rawEmbeddings[0].segmentId(), speaker.rawEmbeddings[0].segmentId());
}

TEST(SpeakerTest, DecodingTakesValuesUnchangedAndRefusesIncompleteRecords)
{
    nlohmann::ordered_json json = Speaker(axis(0), {.id = "1"}).toJson();
    json["currentEmbedding"] = {3.0f, 4.0f};
    json["extra"] = "ignored";
    EXPECT_EQ(Speaker::fromJson(json).currentEmbedding, (std::vector<float>{3.0f, 4.0f}));

    for (const char *key : {"id", "name", "currentEmbedding", "duration", "createdAt", "updatedAt", "updateCount",
                            "rawEmbeddings", "isPermanent"}) {
        nlohmann::ordered_json incomplete = json;
        incomplete.erase(key);
        EXPECT_THROW(Speaker::fromJson(incomplete), nlohmann::json::exception) << key;
    }
    json["rawEmbeddings"] = {{{"segmentId", "not-a-uuid"}, {"embedding", {1.0f}}, {"timestamp", 0}}};
    EXPECT_THROW(Speaker::fromJson(json), nlohmann::json::exception);
}

} // namespace
