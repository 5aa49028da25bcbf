#include "Orvane/Core/TranscriptionResult.h"
#include "Orvane/Utilities/CodingError.h"
#include "Orvane/Utilities/Logging.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>

namespace {
TranscriptionSegment segment(std::int64_t id, float start, float end, std::string text, std::size_t tokens)
{
    TranscriptionSegment s;
    s.id = id;
    s.start = start;
    s.end = end;
    s.text = std::move(text);
    s.tokens.assign(tokens, 7);
    return s;
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> result;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        result.push_back(text.substr(start, end - start));
    result.push_back(text.substr(start));
    return result;
}
}

TEST(TranscriptionTimingsTest, FreshRecordAndDerivedValues)
{
    const TranscriptionTimings timings;
    EXPECT_EQ(timings.pipelineStart, 1.7976931348623157e308);
    EXPECT_EQ(timings.firstTokenTime, 1.7976931348623157e308);
    EXPECT_EQ(timings.inputAudioSeconds, 0.001);
    EXPECT_EQ(timings.fullPipeline, 0.0);
    EXPECT_EQ(timings.realTimeFactor(), 0.0);
    EXPECT_TRUE(std::isinf(timings.speedFactor()));
}

TEST(TranscriptionResultTest, TimingReportOfAFixedRecord)
{
    TranscriptionTimings t;
    t.pipelineStart = 100.0;
    t.firstTokenTime = 100.25;
    t.inputAudioSeconds = 60.0;
    t.modelLoading = 1.5;
    t.prewarmLoadTime = 0.25;
    t.encoderLoadTime = 0.5;
    t.decoderLoadTime = 0.75;
    t.tokenizerLoadTime = 0.125;
    t.audioLoading = 0.5;
    t.audioProcessing = 0.25;
    t.logmels = 0.1;
    t.encoding = 0.4;
    t.prefill = 0.02;
    t.decodingInit = 0.01;
    t.decodingLoop = 2.0;
    t.decodingPredictions = 1.0;
    t.decodingFiltering = 0.2;
    t.decodingSampling = 0.1;
    t.decodingFallback = 0.3;
    t.decodingWindowing = 0.03;
    t.decodingKvCaching = 0.05;
    t.decodingWordTimestamps = 0.01;
    t.decodingNonPrediction = 0.5;
    t.totalAudioProcessingRuns = 2;
    t.totalLogmelRuns = 2;
    t.totalEncodingRuns = 2;
    t.totalDecodingLoops = 100;
    t.totalKVUpdateRuns = 100;
    t.totalTimestampAlignmentRuns = 0;
    t.totalDecodingFallbacks = 2;
    t.totalDecodingWindows = 2;
    t.fullPipeline = 4.0;
    const TranscriptionResult result("text", {segment(0, 0, 1, "a", 3), segment(1, 1, 2, "b", 4)}, "en", t);
    const std::vector<std::string> expected{
        "---- Transcription Timings ----",
        "Audio Load:            500.00 ms /      1 runs (  500.00 ms/run) 12.50%",
        "Audio Processing:      250.00 ms /      2 runs (  125.00 ms/run)  6.25%",
        "Mels:                  100.00 ms /      2 runs (   50.00 ms/run)  2.50%",
        "Encoding:              400.00 ms /      2 runs (  200.00 ms/run) 10.00%",
        "Matrices Init:          10.00 ms /      1 runs (   10.00 ms/run)  0.25%",
        "Prefill:                20.00 ms /      1 runs (   20.00 ms/run)  0.50%",
        "Decoding:             1000.00 ms /    100 runs (   10.00 ms/run) 25.00%",
        "Non-inference:         500.00 ms /    100 runs (    5.00 ms/run) 12.50%",
        "- Logit Filtering:     200.00 ms /    100 runs (    2.00 ms/run)  5.00%",
        "- Sampling:            100.00 ms /    100 runs (    1.00 ms/run)  2.50%",
        "- Kv Caching:           50.00 ms /    100 runs (    0.50 ms/run)  1.25%",
        "- Word Timestamps:      10.00 ms /      0 runs (    0.00 ms/run)  0.25%",
        "- Windowing:            20.00 ms /      2 runs (   10.00 ms/run)  0.50%",
        "Fallbacks:             300.00 ms /      2 runs (  150.00 ms/run)  7.50%",
        "Decoding Full Loop:   2000.00 ms /    100 runs (   20.00 ms/run) 50.00%",
        "-------------------------------",
        "Model Load Time:               1.50 seconds",
        "- Prewarm:                     0.25 seconds",
        "- Encoder:                     0.50 seconds",
        "- Decoder:                     0.75 seconds",
        "- Tokenizer:                   0.12 seconds",
        "Inference Duration (Global):   4.00 seconds",
        "- Decoding Loop (Avg/window):  1.00 seconds",
        "- Audio Windows:               2.00",
        "Time to first token:           0.25 seconds",
        "Total Tokens:                  7",
        "Tokens per Second:             25.00 tok/s",
        "Real Time Factor:              0.067",
        "Speed Factor:                  15.000",
        "Fallbacks:                     2.0",
    };
    EXPECT_EQ(lines(result.timingsReport()), expected);

    std::vector<std::string> logged;
    Logging::shared().setLogLevel(Logging::LogLevel::info);
    Logging::shared().setLoggingCallback([&](const std::string &line) { logged.push_back(line); });
    result.logTimings();
    Logging::shared().setLoggingCallback(nullptr);
    Logging::shared().setLogLevel(Logging::LogLevel::none);
    EXPECT_EQ(logged, std::vector<std::string>{result.timingsReport()});
}

TEST(TranscriptionResultTest, ReportWithZeroRunsAndAZeroTotal)
{
    const TranscriptionResult result("", {}, "en", TranscriptionTimings());
    const std::vector<std::string> report = lines(result.timingsReport());
    ASSERT_EQ(report.size(), 31u);
    EXPECT_EQ(report[1], "Audio Load:              0.00 ms /      1 runs (    0.00 ms/run)   nan%");
    EXPECT_EQ(report[2], "Audio Processing:        0.00 ms /      0 runs (    0.00 ms/run)   nan%");
    EXPECT_EQ(report[23], "- Decoding Loop (Avg/window):  nan seconds");
    EXPECT_EQ(report[25].substr(0, 31), "Time to first token:           ");
    EXPECT_EQ(report[25].substr(31, 6), "0.00 s"); // no token: both points at the largest double
    EXPECT_EQ(report[29], "Speed Factor:                  inf");
    EXPECT_EQ(report[30], "Fallbacks:                     0.0");
}

TEST(TranscriptionResultTest, SegmentLogNumbersByPosition)
{
    const TranscriptionResult result("", {segment(5, 0.0f, 1.234f, " Hello", 1), segment(6, 1.234f, 2.5f, " world", 1)}, "en", {});
    std::vector<std::string> logged;
    Logging::shared().setLogLevel(Logging::LogLevel::debug);
    Logging::shared().setLoggingCallback([&](const std::string &line) { logged.push_back(line); });
    result.logSegments();
    Logging::shared().setLoggingCallback(nullptr);
    Logging::shared().setLogLevel(Logging::LogLevel::none);
    EXPECT_EQ(logged, (std::vector<std::string>{"[Segment 0] [0.00 --> 1.23]  Hello", "[Segment 1] [1.23 --> 2.50]  world"}));
}

TEST(TranscriptionResultTest, KeyedFormsAndSeekTime)
{
    TranscriptionSegment withWords = segment(0, 0, 1, "a", 2);
    withWords.tokenLogProbs = {{{7, -0.5f}}, {{7, -0.25f}}};
    withWords.words = std::vector<WordTiming>{{"a", {7}, 0.0f, 0.5f, 0.9f}};
    const TranscriptionResult result("a b", {withWords, segment(1, 1, 2, "b", 1)}, "en", {}, 12.5f);
    const TranscriptionResult reread = TranscriptionResult::fromJSON(result.toJSON());
    EXPECT_EQ(reread.segments(), result.segments());
    EXPECT_EQ(reread.timings(), result.timings());
    EXPECT_EQ(reread.seekTime(), 12.5f);
    EXPECT_EQ(reread.allWords().size(), 1u);

    nlohmann::json json = nlohmann::json::parse(TranscriptionResult("x", {}, "en", {}).toJSON());
    ASSERT_TRUE(json.contains("seekTime"));
    EXPECT_TRUE(json.at("seekTime").is_null());
    EXPECT_FALSE(TranscriptionResult::fromJSON(json.dump()).seekTime());
    json.erase("seekTime");
    EXPECT_THROW(TranscriptionResult::fromJSON(json.dump()), CodingError);
    EXPECT_FALSE(TranscriptionResultStruct::fromJSON(json.dump()).seekTime);
    EXPECT_FALSE(nlohmann::json::parse(TranscriptionResultStruct{}.toJSON()).contains("seekTime"));

    nlohmann::json segmentJSON = withWords;
    segmentJSON.erase("words");
    EXPECT_FALSE(segmentJSON.get<TranscriptionSegment>().words);
    segmentJSON.erase("noSpeechProb");
    EXPECT_THROW(segmentJSON.get<TranscriptionSegment>(), CodingError);
    EXPECT_TRUE(TranscriptionResult("", {segment(0, 0, 1, "a", 1)}, "en", {}).allWords().empty());
}
