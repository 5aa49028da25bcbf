#include "Orvane/Core/TranscriptionSegment.h"
#include "Orvane/Utilities/Logging.h"
#include "Orvane/Utilities/TextExtensions.h"
#include "Orvane/Utilities/TextUtilities.h"
#include "Orvane/Utilities/WhisperError.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

namespace {
struct LogCapture
{
    explicit LogCapture(Logging::LogLevel level)
    {
        Logging::shared().setLogLevel(level);
        Logging::shared().setLoggingCallback([this](const std::string &line) { lines.push_back(line); });
    }
    ~LogCapture()
    {
        Logging::shared().setLoggingCallback(nullptr);
        Logging::shared().setLogLevel(Logging::LogLevel::none);
        Logging::setSignpostSink(nullptr);
    }
    std::vector<std::string> lines;
};
}

TEST(LoggingTest, LevelMatrix)
{
    using Level = Logging::LogLevel;
    struct Case { Level level; std::vector<std::string> passed; };
    const Case cases[] = {
        {Level::none, {}}, {Level::error, {"e"}}, {Level::info, {"i", "e"}}, {Level::debug, {"d", "i", "e"}},
    };
    for (const Case &c : cases) {
        LogCapture log(c.level);
        Logging::debug("d");
        Logging::info("i");
        Logging::error("e");
        EXPECT_EQ(log.lines, c.passed) << static_cast<int>(c.level);
    }
    LogCapture log(Level::none);
    Logging::shared().log("always", Logging::LogType::info);
    EXPECT_EQ(log.lines, std::vector<std::string>{"always"});
    EXPECT_EQ(Logging::logLevel(2), Level::info);
    EXPECT_FALSE(Logging::logLevel(0));
    EXPECT_FALSE(Logging::logLevel(5));
}

TEST(LoggingTest, ItemsAreJoinedWithBlanksWithoutATerminator)
{
    LogCapture log(Logging::LogLevel::debug);
    Logging::debug(1, "a", 2.5);
    Logging::info();
    EXPECT_EQ(log.lines, (std::vector<std::string>{"1 a 2.5", ""}));
}

TEST(LoggingTest, WithoutACallbackMessagesGoToStandardError)
{
    Logging::shared().setLogLevel(Logging::LogLevel::error);
    testing::internal::CaptureStderr();
    Logging::error("broken", 3);
    const std::string written = testing::internal::GetCapturedStderr();
    Logging::shared().setLogLevel(Logging::LogLevel::none);
    EXPECT_EQ(written, "Orvane: broken 3\n");
}

TEST(LoggingTest, MemoryAndTimingFigures)
{
    EXPECT_GT(Logging::getMemoryUsage(), 0u);
    LogCapture log(Logging::LogLevel::debug);
    Logging::logCurrentMemoryUsage("After loadAudio function");
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].rfind("After loadAudio function - Memory usage: ", 0), 0u);
    EXPECT_EQ(log.lines[0].substr(log.lines[0].size() - 3), " MB");
    EXPECT_EQ(Logging::formatTimeWithPercentage(0.5, 0, 1000), "  500.00 ms /      0 runs (    0.00 ms/run) 50.00%");
}

TEST(LoggingTest, SignpostsOnlyWhileASinkListens)
{
    LogCapture log(Logging::LogLevel::none);
    const auto &signposter = Logging::TranscribeTask::signposter();
    const auto silent = Logging::beginSignpost("Decode", signposter);
    Logging::endSignpost("Decode", silent, signposter);

    std::vector<Logging::SignpostEvent> events;
    Logging::setSignpostSink([&](const Logging::SignpostEvent &event) { events.push_back(event); });
    const auto interval = Logging::beginSignpost("TranscribeAudio", signposter);
    Logging::endSignpost("TranscribeAudio", interval, signposter);
    Logging::endSignpost("TranscribeAudio", interval, signposter);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, Logging::SignpostEvent::Kind::begin);
    EXPECT_EQ(events[0].subsystem, "com.quillon.orvane");
    EXPECT_EQ(events[0].category, "TranscribeTask");
    EXPECT_EQ(events[1].id, interval.id());
    EXPECT_EQ(events[1].message, "");
    EXPECT_EQ(events[2].message, "[Error] Interval already ended");
    EXPECT_NE(silent.id(), interval.id());
}

TEST(WhisperErrorTest, EqualityAndDescriptionLogging)
{
    const WhisperError a(WhisperError::Kind::modelsUnavailable, "Model folder is not set.");
    EXPECT_EQ(a, WhisperError(WhisperError::Kind::modelsUnavailable, "Model folder is not set."));
    EXPECT_FALSE(a == WhisperError(WhisperError::Kind::decodingFailed, "Model folder is not set."));
    EXPECT_FALSE(a == WhisperError(WhisperError::Kind::modelsUnavailable, "Models are unavailable"));
    LogCapture log(Logging::LogLevel::error);
    EXPECT_EQ(a.localizedDescription(), "Model folder is not set.");
    EXPECT_STREQ(a.what(), "Model folder is not set.");
    EXPECT_EQ(log.lines, std::vector<std::string>{"Model folder is not set."});
}

TEST(TextUtilitiesTest, CompressionRatio)
{
    EXPECT_GT(TextUtilities::compressionRatio(std::vector<std::int64_t>(1000, 50363)), 2.4f * 10);
    EXPECT_EQ(TextUtilities::compressionRatio(std::vector<std::int64_t>{}), 0.0f);
    EXPECT_EQ(TextUtilities::compressionRatio(std::string()), 0.0f);
    // Raw DEFLATE at level 6 of 12 bytes that do not repeat: 14 compressed bytes.
    EXPECT_FLOAT_EQ(TextUtilities::compressionRatio(std::vector<std::int64_t>{50364, 440, 2068}), 12.0f / 14.0f);
    const std::vector<std::int64_t> tokens{50364, 440, 2068, 7, 440, 2068, 7, 440, 2068, 7, 50256, -1};
    EXPECT_FLOAT_EQ(TextUtilities::compressionRatio(tokens), 48.0f / 24.0f);
    EXPECT_FLOAT_EQ(TextUtilities::compressionRatio(std::string("hello hello hello hello")), 23.0f / 10.0f);
}

TEST(TextUtilitiesTest, GlobTrimAndTextHelpers)
{
    const std::vector<std::string> names{"openai_whisper-base/AudioEncoder.mlmodelc/model.pt", "openai_whisper-base.en/x",
                                         "openai_whisper-base/config.json", ".hidden"};
    EXPECT_EQ(TextUtilities::matching(names, "openai_whisper-base/*"),
              (std::vector<std::string>{names[0], names[2]}));
    EXPECT_EQ(TextUtilities::matching(names, "*"), names);

    struct Trim { const char *text; int upto; const char *result; };
    for (const Trim t : {Trim{"a///", 1, "a//"}, Trim{"a///", 5, "a"}, Trim{"a///", 0, "a///"}, Trim{"///", 5, ""}})
        EXPECT_EQ(TextUtilities::trimmingFromEnd(t.text, '/', t.upto), t.result);

    EXPECT_EQ(TextExtensions::trimmingSpecialTokenCharacters("<|en|>"), "en");
    EXPECT_EQ(TextExtensions::trimmingSpecialTokenCharacters("<|a|b|>"), "a|b");
    EXPECT_EQ(TextExtensions::normalized("  Well-Known,  Words, RIGHT?  "), "well known words right");
    EXPECT_EQ(TextExtensions::normalized("Caf\u00e9 \u00bfqu\u00e9?"), "caf\u00e9 qu\u00e9");

    struct Round { float value; int places; float result; };
    for (const Round r : {Round{0.25f, 1, 0.3f}, Round{-0.25f, 1, -0.3f}, Round{1.005f, 2, 1.01f} /* single precision: 100.5 */, Round{2.5f, 0, 3.0f}})
        EXPECT_FLOAT_EQ(TextExtensions::rounded(r.value, r.places), r.result) << r.value;

    const ScopedEnvironment environment("HOME", "/home/tester");
    EXPECT_EQ(TextExtensions::resolveAbsolutePath("~/models"), "/home/tester/models");
    EXPECT_EQ(TextExtensions::resolveAbsolutePath("/abs/path"), "/abs/path");
    EXPECT_EQ(TextExtensions::resolveAbsolutePath("a/b"), (std::filesystem::current_path() / "a/b").string());

    TranscriptionSegment first;
    first.start = 1.5f;
    TranscriptionSegment other = first;
    other.text = "different";
    TranscriptionSegment later;
    later.start = 2.0f;
    EXPECT_TRUE(TextExtensions::contains({first}, other));
    EXPECT_FALSE(TextExtensions::contains({first}, later));
}
