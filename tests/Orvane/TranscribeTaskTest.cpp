#include "DecoderTestSupport.h"

#include "Orvane/Core/Audio/AudioProcessor.h"
#include "Orvane/Core/Text/SegmentSeeker.h"
#include "Orvane/Core/TranscribeTask.h"
#include "Orvane/Utilities/TaskCancellation.h"
#include "Orvane/Utilities/WhisperError.h"

#include <gtest/gtest.h>

#include <stop_token>

namespace {

constexpr std::int64_t second = 16000;

// Samples whose loudest value before `split` is 0.25 and after it 0.75, so a
// window starting before the split decodes the first script and one
// starting after it the second.
std::vector<float> samples(std::int64_t count, std::int64_t split = 480'000)
{
    std::vector<float> audio(std::size_t(count), 0.0f);
    for (std::int64_t at = 100; at < count; at += split)
        audio[std::size_t(at)] = at < split ? 0.25f : 0.75f;
    return audio;
}

// The real seeker's segments, with the seek point it proposes, or that
// replaced by a whole window on or no move at all. Records each window it sees.
class WindowSeeker : public SegmentSeeker
{
public:
    enum class Move { asProposed, fullWindow, never };
    explicit WindowSeeker(Move move) : m_move(move) {}

    std::pair<std::int64_t, std::optional<std::vector<TranscriptionSegment>>> findSeekPointAndSegments(
        const DecodingResult &result, const DecodingOptions &options, std::int64_t allSegmentsCount, std::int64_t currentSeek,
        std::int64_t segmentSize, std::int64_t sampleRate, std::int64_t timeToken, std::int64_t specialToken,
        const WhisperTokenizer &tokenizer) const override
    {
        windows.emplace_back(currentSeek, segmentSize);
        auto found = SegmentSeeker::findSeekPointAndSegments(result, options, allSegmentsCount, currentSeek, segmentSize, sampleRate,
                                                            timeToken, specialToken, tokenizer);
        if (m_move != Move::asProposed)
            found.first = m_move == Move::fullWindow ? currentSeek + segmentSize : currentSeek;
        return found;
    }

    mutable std::vector<std::pair<std::int64_t, std::int64_t>> windows;

private:
    Move m_move;
};

std::unique_ptr<TranscribeTask> taskOver(ScriptedModels &models, std::shared_ptr<SegmentSeeking> seeker = std::make_shared<SegmentSeeker>(),
                                         std::shared_ptr<AudioProcessing> audio = std::make_shared<AudioProcessor>())
{
    return std::make_unique<TranscribeTask>(TranscriptionTimings(), nullptr, std::move(audio), models.encoder, models.mel,
                                            std::move(seeker), models.decoder, fixtureTokenizer());
}

std::vector<std::int64_t> shortScript()
{
    return script({"<|en|>", "<|transcribe|>", "<|0.00|>", " Hi", "<|endoftext|>"});
}

} // namespace

TEST(TranscribeTaskTest, ScriptedTranscriptFallsBackOnceAndJoinsTwoWindows)
{
    const auto a = script({"<|en|>", "<|transcribe|>", "<|0.00|>", " Hello world.", "<|2.50|>", "<|2.50|>", " How are you?",
                           "<|30.00|>", "<|endoftext|>"});
    const auto b = script({"<|en|>", "<|transcribe|>", "<|0.00|>", " Fine, thanks.", "<|3.00|>", "<|endoftext|>"});
    // A hesitates at position 3, the first step after the prefilled prompt.
    ScriptedModels models({a, b}, Width::multilingual, Prefill::with, {{0, 3}});
    auto task = taskOver(models);

    // Each window's reports are all in before its segments are stored, so
    // every report carries the window counters of its own window.
    ProgressLog progress;
    const std::size_t reportsOfA = a.size() - 4, reportsOfB = b.size() - 4;
    std::vector<std::vector<TranscriptionSegment>> discovered;
    task->segmentDiscoveryCallback = [&](const std::vector<TranscriptionSegment> &segments) {
        EXPECT_TRUE(progress.waitFor(discovered.empty() ? reportsOfA : reportsOfA + reportsOfB));
        discovered.push_back(segments);
    };
    DecoderLogCapture log;
    const TranscriptionResult result = task->run(samples(34 * second), std::nullopt,
                                                 [&](const TranscriptionProgress &p) { return progress.record(p); });

    EXPECT_EQ(result.text(), "Hello world. How are you? Fine, thanks.");
    EXPECT_EQ(result.language(), "en");
    const auto segments = result.segments();
    ASSERT_EQ(segments.size(), 3u);
    const float bounds[3][2] = {{0.0f, 2.5f}, {2.5f, 30.0f}, {30.0f, 33.0f}};
    const std::int64_t seeks[3] = {0, 0, 480'000};
    const float temperatures[3] = {0.2f, 0.2f, 0.0f};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_FLOAT_EQ(segments[i].start, bounds[i][0]) << i;
        EXPECT_FLOAT_EQ(segments[i].end, bounds[i][1]) << i;
        EXPECT_EQ(segments[i].seek, seeks[i]) << i;
        EXPECT_FLOAT_EQ(segments[i].temperature, temperatures[i]) << i;
        EXPECT_EQ(segments[i].id, std::int64_t(i));
    }
    ASSERT_EQ(discovered.size(), 2u);
    EXPECT_EQ(discovered[0].size(), 2u);
    EXPECT_EQ(discovered[1].size(), 1u);

    const TranscriptionTimings timings = result.timings();
    EXPECT_EQ(timings.totalDecodingFallbacks, 0);
    EXPECT_EQ(timings.totalDecodingWindows, 2);
    EXPECT_EQ(timings.totalEncodingRuns, 2);
    EXPECT_DOUBLE_EQ(timings.inputAudioSeconds, 34.0);
    EXPECT_EQ(log.count("Fallback #"), 1u);
    EXPECT_TRUE(log.contains("Fallback #1 (firstTokenLogProbThreshold)"));
    EXPECT_TRUE(log.contains("Decoding with temperatures [0.0, 0.2, 0.4, 0.5996, 0.8, 1.0]"));
    EXPECT_TRUE(log.contains("Decoding Temperature: 0.2"));
    EXPECT_TRUE(log.contains("Decoding seek clips: [(0, 544000)]"));
    EXPECT_TRUE(task->progress()->isFinished());

    const auto reports = progress.snapshot();
    ASSERT_EQ(reports.size(), reportsOfA + reportsOfB);
    // Window 2 began only after every report of window 1 had arrived.
    for (std::size_t i = 0; i < reports.size(); ++i)
        EXPECT_EQ(reports[i].windowId, i < reportsOfA ? 0 : 1) << reports[i].text;
    EXPECT_TRUE(std::any_of(reports.begin(), reports.end(),
                            [](const TranscriptionProgress &r) { return r.text.find(" Fine, thanks.") != std::string::npos; }));
}

// A window that decodes no text passes every quality test at the first
// temperature: the compression ratio of no tokens is no sign of repetition,
// so silence is decoded once and never sampled at higher temperatures.
TEST(TranscribeTaskTest, SilentWindowIsDecodedOnce)
{
    ScriptedModels models({script({"<|en|>", "<|transcribe|>", "<|0.00|>", "<|endoftext|>"})});
    auto task = taskOver(models);
    DecoderLogCapture log;
    const TranscriptionResult result = task->run(std::vector<float>(10 * second, 0.0f), std::nullopt);

    EXPECT_EQ(log.count("Fallback #"), 0u);
    EXPECT_EQ(result.timings().totalDecodingFallbacks, 0);
    EXPECT_EQ(result.timings().totalDecodingWindows, 1);
    const std::int64_t specialBegin = fixtureTokenizer()->specialTokens().specialTokenBegin;
    for (const TranscriptionSegment &segment : result.segments()) {
        EXPECT_FLOAT_EQ(segment.temperature, 0.0f);
        for (const std::int64_t token : segment.tokens)
            EXPECT_GE(token, specialBegin) << "a silent window holds no text";
    }
}

TEST(TranscribeTaskTest, ASentenceClosedByALoneTimestampIsNotHeardAgain)
{
    // Two sentences in the first 6 s, the second said to end at 5.00: a
    // window that starts there still hears its tail and would say both again.
    const auto silent = script({"<|en|>", "<|transcribe|>", "<|0.00|>", "<|endoftext|>"});
    const auto spoken = script({"<|en|>", "<|transcribe|>", "<|0.00|>", " Hello world.", "<|2.50|>", "<|2.50|>", " How are you?",
                                "<|5.00|>", "<|endoftext|>"});
    ScriptedModels models({silent, spoken});
    std::vector<float> audio(40 * second, 0.0f);
    audio[100] = audio[std::size_t(5.4 * second)] = 0.75f;
    auto seeker = std::make_shared<WindowSeeker>(WindowSeeker::Move::asProposed);
    auto task = taskOver(models, seeker);

    const TranscriptionResult result = task->run(audio, std::nullopt);
    EXPECT_EQ(result.text(), "Hello world. How are you?");
    EXPECT_EQ(seeker->windows, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 480'000}, {480'000, 160'000}}));
}

TEST(TranscribeTaskTest, WindowsFollowTheClipsTheSeekerAndTheLimits)
{
    ScriptedModels models({shortScript()});
    using Move = WindowSeeker::Move;
    using Windows = std::vector<std::pair<std::int64_t, std::int64_t>>;
    struct Case
    {
        const char *name;
        std::int64_t count;
        std::function<void(DecodingOptions &)> options;
        Move move;
        Windows windows;
        std::int64_t total;
    };
    const Case cases[] = {
        {"one second", second, nullptr, Move::fullWindow, {}, second},
        {"31 s", 31 * second, nullptr, Move::fullWindow, {{0, 480'000}}, 31 * second},
        {"31.5 s", 31 * second + 8000, nullptr, Move::fullWindow, {{0, 480'000}, {480'000, 24'000}}, 31 * second + 8000},
        {"clip from 10 s", 960'000, [](DecodingOptions &o) { o.clipTimestamps = {10.0f}; }, Move::fullWindow,
         {{160'000, 480'000}, {640'000, 320'000}}, 800'000},
        {"three clip points", 960'000, [](DecodingOptions &o) { o.clipTimestamps = {5.0f, 20.0f, 40.0f}; }, Move::fullWindow,
         {{80'000, 240'000}, {640'000, 320'000}}, 240'000 + 320'000},
        {"clip past the end", 2 * second, [](DecodingOptions &o) { o.clipTimestamps = {10.0f}; }, Move::fullWindow, {}, 0},
        {"maxWindowSeek", 40'000, [](DecodingOptions &o) { o.maxWindowSeek = 16'000; }, Move::fullWindow,
         {{0, 40'000}, {16'000, 24'000}}, 40'000},
        {"a seeker that never moves", 70 * second, nullptr, Move::never, {{0, 480'000}, {480'000, 480'000}, {960'000, 160'000}},
         70 * second},
    };
    for (const Case &c : cases) {
        auto seeker = std::make_shared<WindowSeeker>(c.move);
        auto task = taskOver(models, seeker);
        std::optional<DecodingOptions> options;
        if (c.options) {
            options = DecodingOptions();
            c.options(*options);
        }
        const TranscriptionResult result = task->run(samples(c.count), options);
        EXPECT_EQ(seeker->windows, c.windows) << c.name;
        EXPECT_EQ(result.segments().size(), c.windows.size()) << c.name;
        std::string text;
        for (std::size_t i = 0; i < c.windows.size(); ++i)
            text += i ? " Hi" : "Hi";
        EXPECT_EQ(result.text(), text) << c.name;
        EXPECT_EQ(result.language(), "en") << c.name;
        EXPECT_EQ(task->progress()->totalUnitCount(), c.total) << c.name;
        EXPECT_EQ(task->progress()->completedUnitCount(), c.total) << c.name;
    }

    auto task = taskOver(models);
    DecodingOptions clipped;
    clipped.clipTimestamps = {10.0f};
    EXPECT_DOUBLE_EQ(task->run(samples(960'000), clipped).timings().inputAudioSeconds, 50.0);
}

TEST(TranscribeTaskTest, CancellationStopsTheNextWindowAfterTheFirstWasDelivered)
{
    ScriptedModels models({shortScript()});
    auto task = taskOver(models);
    std::stop_source stop;
    int delivered = 0;
    task->segmentDiscoveryCallback = [&](const std::vector<TranscriptionSegment> &segments) {
        ++delivered;
        EXPECT_EQ(segments.size(), 1u);
        stop.request_stop();
    };
    const TaskCancellation::Scope scope(stop.get_token());
    EXPECT_THROW(task->run(samples(70 * second)), CancellationError);
    EXPECT_EQ(delivered, 1);
}

TEST(TranscribeTaskTest, StagesAnsweringNothingFailTheRun)
{
    class SilentAudio : public AudioProcessor
    {
    public:
        std::optional<MLMultiArray> padOrTrim(const std::vector<float> &, std::int64_t, std::int64_t) override { return std::nullopt; }
    };
    class SilentMel : public FeatureExtracting
    {
    public:
        std::optional<std::int64_t> melCount() const override { return 80; }
        std::optional<std::int64_t> windowSamples() const override { return std::nullopt; }
        std::optional<FeatureExtractorOutputType> logMelSpectrogram(const AudioProcessorOutputType &) override { return std::nullopt; }
    };
    class SilentEncoder : public AudioEncoding
    {
    public:
        std::optional<std::int64_t> embedSize() const override { return std::nullopt; }
        std::optional<AudioEncoderOutputType> encodeFeatures(const FeatureExtractorOutputType &) override { return std::nullopt; }
    };

    ScriptedModels models({shortScript()});
    struct Case { const char *message; std::function<std::unique_ptr<TranscribeTask>()> make; };
    const Case cases[] = {
        {"Audio samples are nil", [&] { return taskOver(models, std::make_shared<SegmentSeeker>(), std::make_shared<SilentAudio>()); }},
        {"Mel output is nil", [&] {
             return std::make_unique<TranscribeTask>(TranscriptionTimings(), nullptr, std::make_shared<AudioProcessor>(), models.encoder,
                                                     std::make_shared<SilentMel>(), std::make_shared<SegmentSeeker>(), models.decoder,
                                                     fixtureTokenizer());
         }},
        {"Encoder output is nil", [&] {
             return std::make_unique<TranscribeTask>(TranscriptionTimings(), nullptr, std::make_shared<AudioProcessor>(),
                                                     std::make_shared<SilentEncoder>(), models.mel, std::make_shared<SegmentSeeker>(),
                                                     models.decoder, fixtureTokenizer());
         }},
    };
    for (const Case &c : cases) {
        try {
            c.make()->run(samples(2 * second));
            ADD_FAILURE() << c.message;
        } catch (const WhisperError &error) {
            EXPECT_EQ(error.kind(), WhisperError::Kind::transcriptionFailed);
            EXPECT_EQ(error.message(), c.message);
        }
    }
}

TEST(TranscribeTaskTest, OptionsWithoutSampleCountsAreRefusedBeforeAnyWindow)
{
    ScriptedModels models({shortScript()});
    struct Case { const char *field; std::function<void(DecodingOptions &)> change; };
    const Case cases[] = {
        {"windowClipTime", [](DecodingOptions &o) { o.windowClipTime = std::nanf(""); }},
        {"maxInitialTimestamp", [](DecodingOptions &o) { o.maxInitialTimestamp = INFINITY; }},
        {"temperatureFallbackCount", [](DecodingOptions &o) { o.temperatureFallbackCount = -1; }},
        {"clipTimestamps", [](DecodingOptions &o) { o.clipTimestamps = {1.0f, INFINITY}; }},
    };
    for (const Case &c : cases) {
        auto seeker = std::make_shared<WindowSeeker>(WindowSeeker::Move::fullWindow);
        auto task = taskOver(models, seeker);
        DecodingOptions options;
        c.change(options);
        try {
            task->run(samples(3 * second), options);
            ADD_FAILURE() << c.field;
        } catch (const WhisperError &error) {
            EXPECT_EQ(error.kind(), WhisperError::Kind::transcriptionFailed);
            EXPECT_NE(error.message().find(c.field), std::string::npos) << error.message();
        }
        EXPECT_TRUE(seeker->windows.empty()) << c.field;
    }
}
