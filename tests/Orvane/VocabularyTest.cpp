#include "Orvane/Core/Constants.h"
#include "Orvane/Core/ModelState.h"
#include "Orvane/Core/ModelSupportConfig.h"
#include "Orvane/Core/ModelVariant.h"
#include "Orvane/Utilities/CodingError.h"
#include "Orvane/Utilities/Logging.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {
// Captures the engine's log lines at debug level for the test's lifetime.
struct LogCapture
{
    LogCapture()
    {
        Logging::shared().setLogLevel(Logging::LogLevel::debug);
        Logging::shared().setLoggingCallback([this](const std::string &line) { lines.push_back(line); });
    }
    ~LogCapture()
    {
        Logging::shared().setLoggingCallback(nullptr);
        Logging::shared().setLogLevel(Logging::LogLevel::none);
    }
    std::vector<std::string> lines;
};

DeviceSupport device(std::vector<std::string> identifiers, std::vector<std::string> supported)
{
    return {std::nullopt, std::move(identifiers), {supported.empty() ? "" : supported.front(), supported, {}}};
}
}

TEST(VocabularyTest, LanguageTableVariantsAndStates)
{
    EXPECT_EQ(Constants::languages().size(), 112u);
    EXPECT_EQ(Constants::languageCodes().size(), 100u);
    EXPECT_EQ(Constants::languages().at("mandarin"), "zh");
    EXPECT_EQ(Constants::languages().at("haitian creole"), "ht");
    EXPECT_EQ(std::string(Constants::defaultPrependPunctuations), "\"'\u201c\u00a1\u00bf([{-");
    EXPECT_EQ(std::string(Constants::defaultAppendPunctuations), "\"'.\u3002,\uff0c!\uff01?\uff1f:\uff1a\u201d)]}\u3001");

    struct Case { ModelVariant variant; const char *text; bool multilingual; };
    const Case variants[] = {{ModelVariant::tiny, "tiny", true}, {ModelVariant::mediumEn, "medium.en", false},
                             {ModelVariant::largev2, "large-v2", true}, {ModelVariant::largev3, "large-v3", true},
                             {ModelVariant::baseEn, "base.en", false}};
    for (const Case &c : variants) {
        EXPECT_EQ(description(c.variant), c.text);
        EXPECT_EQ(isMultilingual(c.variant), c.multilingual) << c.text;
    }
    EXPECT_EQ(description(ModelState::prewarmed), "Specialized");
    EXPECT_EQ(description(ModelState::prewarming), "Specializing");
}

TEST(VocabularyTest, LookupTakesTheLongestPrefixAndLogsTheMatch)
{
    const ModelSupportConfig config("elsewhere", "1", {device({"iPad15"}, {"a"}), device({"iPad15,7"}, {"b"}), device({"Mac14"}, {"c"}),
                                                       device({"Mac14"}, {"d"})});
    LogCapture log;
    struct Case { const char *device; const char *defaultModel; const char *line; };
    const Case cases[] = {
        {"iPad15,7", "b", "Matched iPad15,7 to devices: [\"iPad15,7\"]"},
        {"iPad15,3", "a", "Matched iPad15,3 to devices: [\"iPad15\"]"},
        {"Mac14,2", "c", "Matched Mac14,2 to devices: [\"Mac14\"]"},
        {"Zebra1,1", "openai_whisper-base", "No device support found for Zebra1,1, using default"},
    };
    for (const Case &c : cases) {
        log.lines.clear();
        EXPECT_EQ(config.modelSupport(c.device).defaultModel, c.defaultModel) << c.device;
        EXPECT_EQ(log.lines, std::vector<std::string>{c.line});
    }
    EXPECT_EQ(config.modelSupport("Zebra").supported, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(config.deviceSupports()[0].models.disabled, (std::vector<std::string>{"b", "c", "d"}));
    EXPECT_TRUE(config.defaultSupport().models.disabled.empty());
}

TEST(VocabularyTest, PublishedConfigurationMergesWithTheBuiltInTable)
{
    const auto &builtIn = Constants::fallbackModelSupportConfig();
    ASSERT_EQ(builtIn.deviceSupports().size(), 6u);
    const std::string published = R"({"name":"orvane-coreml","version":"1.0","device_support":[
        {"identifiers":["Mac14"],"models":{"default":"openai_whisper-tiny","supported":["openai_whisper-tiny","custom"]}}]})";
    const ModelSupportConfig merged = ModelSupportConfig::fromJSON(published);
    // The built-in entry sharing "Mac14" (M2) is folded in and not appended.
    ASSERT_EQ(merged.deviceSupports().size(), 6u);
    std::vector<std::string> expected{"openai_whisper-tiny", "custom"};
    for (const std::string &name : builtIn.deviceSupports()[4].models.supported)
        if (name != "openai_whisper-tiny")
            expected.push_back(name);
    EXPECT_EQ(merged.deviceSupports()[0].models.supported, expected);
    EXPECT_EQ(merged.deviceSupports()[1].identifiers, builtIn.deviceSupports()[0].identifiers);
    // The M2 entry's other identifiers now match nothing.
    EXPECT_EQ(merged.modelSupport("iPad14,3").defaultModel, builtIn.deviceSupports()[2].models.defaultModel);

    const ModelSupportConfig alone = ModelSupportConfig::fromJSON(
        R"({"name":"someone-else","version":"1","device_support":[{"identifiers":["Mac14"],"models":{"default":"x","supported":["x"]}}]})");
    EXPECT_EQ(alone.deviceSupports().size(), 1u);
    const ModelSupportConfig excluded("orvane-coreml", "1", {device({"Mac14"}, {"x"})}, ModelSupportConfig::Fallback::exclude);
    EXPECT_EQ(excluded.deviceSupports().size(), 1u);

    EXPECT_THROW(ModelSupportConfig::fromJSON(R"({"name":"a","device_support":[]})"), CodingError);
    EXPECT_THROW(ModelSupportConfig::fromJSON(R"({"name":"a","version":"1","device_support":[{"identifiers":[1],"models":{}}]})"), CodingError);
    const ModelSupportConfig reread = ModelSupportConfig::fromJSON(alone.toJSON());
    EXPECT_EQ(reread.deviceSupports(), alone.deviceSupports());
}

TEST(VocabularyTest, RemoteEndpointFollowsTheEnvironment)
{
    ScopedEnvironment environment;
    environment.unset("REGISTRY_URL");
    environment.unset("MODEL_REGISTRY_URL");
    const std::string builtIn = Constants::defaultRemoteEndpoint();
    EXPECT_FALSE(builtIn.empty());
    environment.set("MODEL_REGISTRY_URL", "http://127.0.0.1:9");
    EXPECT_EQ(Constants::defaultRemoteEndpoint(), "http://127.0.0.1:9");
    environment.set("REGISTRY_URL", "");
    EXPECT_EQ(Constants::defaultRemoteEndpoint(), "");
}
