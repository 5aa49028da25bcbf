#include "Orvane/Core/DecodingOptions.h"
#include "Orvane/Utilities/CodingError.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

TEST(DecodingOptionsTest, DefaultsAndTheInitialiserRules)
{
    const DecodingOptions options;
    EXPECT_EQ(options.temperature, 0.0f);
    EXPECT_EQ(options.temperatureIncrementOnFallback, 0.2f);
    EXPECT_EQ(options.temperatureFallbackCount, 5);
    EXPECT_EQ(options.sampleLength, 224);
    EXPECT_EQ(options.topK, 5);
    EXPECT_TRUE(options.usePrefillPrompt && options.usePrefillCache);
    EXPECT_FALSE(options.detectLanguage);
    EXPECT_EQ(options.compressionRatioThreshold, 2.4f);
    EXPECT_EQ(options.logProbThreshold, -1.0f);
    EXPECT_EQ(options.firstTokenLogProbThreshold, -1.5f);
    EXPECT_EQ(options.noSpeechThreshold, 0.6f);
    EXPECT_EQ(options.concurrentWorkerCount, 16);
    EXPECT_FALSE(options.chunkingStrategy);

    EXPECT_TRUE(DecodingOptions::make(false, std::nullopt).detectLanguage);
    EXPECT_FALSE(DecodingOptions::make(false, false).detectLanguage);
    EXPECT_FALSE(DecodingOptions::make(true, std::nullopt).detectLanguage);
}

TEST(DecodingOptionsTest, PrepareSeekClips)
{
    using Clips = std::vector<std::pair<std::int64_t, std::int64_t>>;
    struct Case { std::vector<float> times; Clips clips; };
    const Case cases[] = {
        {{}, {{0, 1000000}}},
        {{10.0f}, {{160000, 1000000}}},
        {{1.0f, 2.5f, 4.0f}, {{16000, 40000}, {64000, 1000000}}},
        {{0.00003f}, {{0, 1000000}}},   // 0.48 samples rounds to 0
        {{2.0f, 1.0f}, {{32000, 16000}}}, // neither sorted nor checked
        {{0.00009375f}, {{2, 1000000}}}, // 1.5 samples: halves away from zero
    };
    for (const Case &c : cases) {
        DecodingOptions options;
        options.clipTimestamps = c.times;
        EXPECT_EQ(options.prepareSeekClips(1000000), c.clips);
    }
}

TEST(DecodingOptionsTest, KeyedFormRoundTripsAndKeepsItsSpelling)
{
    DecodingOptions options;
    options.language = "de";
    options.task = DecodingTask::translate;
    options.supressTokens = {1, 2};
    options.maxWindowSeek = 32000;
    options.chunkingStrategy = ChunkingStrategy::vad;
    options.noSpeechThreshold = std::nullopt;
    const std::string text = options.toJSON();
    EXPECT_EQ(DecodingOptions::fromJSON(text), options);
    EXPECT_EQ(DecodingOptions::fromJSON(DecodingOptions().toJSON()), DecodingOptions());

    const nlohmann::json json = nlohmann::json::parse(text);
    EXPECT_EQ(json.at("supressTokens"), nlohmann::json({1, 2}));
    EXPECT_EQ(json.at("task"), nlohmann::json::parse(R"({"translate":{}})"));
    EXPECT_EQ(json.at("chunkingStrategy"), "vad");
    EXPECT_FALSE(json.contains("noSpeechThreshold"));
    EXPECT_FALSE(json.contains("suppressTokens"));
    EXPECT_EQ(text.find("\"verbose\""), 1u); // field order: verbose first
}

TEST(DecodingOptionsTest, ReadingChecksRequiredKeysButNotOptionalOnes)
{
    const nlohmann::json defaults = nlohmann::json::parse(DecodingOptions().toJSON());
    struct Case { const char *removed; bool fails; };
    const Case cases[] = {{"topK", true}, {"supressTokens", true}, {"task", true}, {"maxWindowSeek", false},
                          {"compressionRatioThreshold", false}};
    for (const Case &c : cases) {
        nlohmann::json json = defaults;
        json.erase(c.removed);
        if (c.fails) {
            EXPECT_THROW(DecodingOptions::fromJSON(json.dump()), CodingError) << c.removed;
        } else {
            const DecodingOptions read = DecodingOptions::fromJSON(json.dump());
            EXPECT_FALSE(read.maxWindowSeek);
        }
    }
    nlohmann::json wrongType = defaults;
    wrongType["topK"] = "five";
    EXPECT_THROW(DecodingOptions::fromJSON(wrongType.dump()), CodingError);
    // Reading stores what it reads: no detectLanguage rule.
    nlohmann::json noPrefill = defaults;
    noPrefill["usePrefillPrompt"] = false;
    EXPECT_FALSE(DecodingOptions::fromJSON(noPrefill.dump()).detectLanguage);
}

TEST(DecodingOptionsTest, TaskAndChunkingStrategyForms)
{
    EXPECT_EQ(encodeDecodingTask(DecodingTask::transcribe), R"({"transcribe":{}})");
    EXPECT_EQ(decodeDecodingTask(R"({"transcribe":{}})"), DecodingTask::transcribe);
    EXPECT_EQ(decodeDecodingTask(R"({"translate":{},"other":1})"), DecodingTask::translate);
    for (const char *bad : {R"({})", R"({"transcribe":{},"translate":{}})", R"({"Transcribe":{}})"}) {
        try {
            decodeDecodingTask(bad);
            ADD_FAILURE() << bad;
        } catch (const CodingError &error) {
            EXPECT_EQ(error.kind(), CodingError::Kind::typeMismatch);
            EXPECT_STREQ(error.what(), "Invalid number of keys found, expected one.");
        }
    }
    EXPECT_EQ(description(DecodingTask::translate), "translate");
    EXPECT_EQ(chunkingStrategy("vad"), ChunkingStrategy::vad);
    EXPECT_EQ(chunkingStrategy("none"), ChunkingStrategy::none);
    EXPECT_FALSE(chunkingStrategy("VAD"));
}
