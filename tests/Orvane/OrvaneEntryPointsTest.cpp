#include "AudioTestSupport.h"
#include "PipelineTestSupport.h"

#include "Orvane/Core/FeatureExtractor.h"
#include "Orvane/Utilities/WhisperError.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace fs = std::filesystem;

namespace {

// The log-mel stage of the fixture, noting for every window how many
// windows had been finished when it began, and how many ran at once.
class BatchWatchingExtractor : public FeatureExtractor
{
public:
    std::optional<FeatureExtractorOutputType> logMelSpectrogram(const AudioProcessorOutputType &audio) override
    {
        {
            std::lock_guard lock(m_mutex);
            startedAfter.push_back(m_finished);
            mostAtOnce = std::max(mostAtOnce, ++m_running);
        }
        // Long enough for the others of a batch to start meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto features = FeatureExtractor::logMelSpectrogram(audio);
        std::lock_guard lock(m_mutex);
        --m_running;
        ++m_finished;
        return features;
    }

    std::vector<int> sortedStarts()
    {
        std::lock_guard lock(m_mutex);
        std::vector<int> starts = startedAfter;
        std::sort(starts.begin(), starts.end());
        return starts;
    }

    std::vector<int> startedAfter;
    int mostAtOnce = 0;

private:
    std::mutex m_mutex;
    int m_running = 0;
    int m_finished = 0;
};

std::string failureMessage(const TranscriptionItemResult &result)
{
    const auto *error = std::get_if<std::exception_ptr>(&result);
    if (!error)
        return "success";
    try {
        std::rethrow_exception(*error);
    } catch (const WhisperError &whisper) {
        return whisper.message();
    } catch (const std::exception &other) {
        return other.what();
    }
}

const TranscriptionResults &results(const TranscriptionItemResult &result)
{
    static const TranscriptionResults none;
    const auto *success = std::get_if<TranscriptionResults>(&result);
    EXPECT_TRUE(success) << failureMessage(result);
    return success ? *success : none;
}

class OrvaneEntryPointsTest : public ::testing::Test
{
protected:
    fs::path path(const std::string &name) const { return fs::path(m_dir.path().toStdString()) / name; }

    std::unique_ptr<Orvane> pipeline(std::shared_ptr<FeatureExtracting> extractor = nullptr, std::optional<bool> load = std::nullopt)
    {
        const fs::path folder = path("model");
        if (!fs::exists(folder))
            writePipelineModel(folder);
        OrvaneConfig config = adapterConfig(folder);
        config.featureExtractor = std::move(extractor);
        config.load = load;
        return Orvane::create(config);
    }

    QTemporaryDir m_dir;
};

} // namespace

TEST_F(OrvaneEntryPointsTest, AacFileThroughTheFileEntryLoadsTheModelsFirst)
{
    const fs::path m4a = path("two-windows.m4a");
    // A tone at 0.25 selects script A; from 30.5 s on it is at 0.75 and selects B.
    makeAudio(m4a, "aevalsrc=if(lt(t\\,30.5)\\,0.25\\,0.75)*sin(2*PI*440*t):s=48000:d=34", "-ac 1 -c:a aac");
    const auto orvane = pipeline(nullptr, false);
    ASSERT_EQ(orvane->modelState(), ModelState::unloaded);
    std::vector<TranscriptionState> states;
    orvane->setTranscriptionStateCallback([&](TranscriptionState state) { states.push_back(state); });

    const TranscriptionResults found = orvane->transcribe(m4a.string());
    EXPECT_EQ(orvane->modelState(), ModelState::loaded);
    EXPECT_EQ(states, (std::vector{TranscriptionState::convertingAudio, TranscriptionState::transcribing, TranscriptionState::finished}));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]->text(), "Hello world. How are you? Fine, thanks.");
    const auto segments = found[0]->segments();
    ASSERT_EQ(segments.size(), 3u);
    const float bounds[3][2] = {{0.0f, 2.5f}, {2.5f, 30.0f}, {30.0f, 33.0f}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_FLOAT_EQ(segments[i].start, bounds[i][0]) << i;
        EXPECT_FLOAT_EQ(segments[i].end, bounds[i][1]) << i;
    }
    EXPECT_GT(orvane->currentTimings().audioLoading, 0.0);
    EXPECT_EQ(orvane->transcribeFirst(m4a.string())->text(), found[0]->text());

    // An unreadable file stops after the conversion began.
    const fs::path broken = path("broken.m4a");
    std::ofstream(broken) << "not audio";
    states.clear();
    EXPECT_ANY_THROW(orvane->transcribe(broken.string()));
    EXPECT_EQ(states, std::vector{TranscriptionState::convertingAudio});
}

TEST_F(OrvaneEntryPointsTest, BatchesRunAtMostTheWorkerCountAtOnceAndKeepTheInputOrder)
{
    auto extractor = std::make_shared<BatchWatchingExtractor>();
    const auto orvane = pipeline(extractor);
    std::vector<std::vector<float>> arrays(5, windowSamples(2));
    arrays[4] = windowSamples(2, 0); // the fifth speaks script B
    DecodingOptions options;
    options.concurrentWorkerCount = 2;
    std::vector<std::optional<DecodingOptions>> optionsArray(5, options);
    optionsArray[4]->skipSpecialTokens = true;

    // Reports that run after their array's task has ended are dropped, so
    // each window's reports are delivered before it is stored.
    ProgressLog progress;
    orvane->setSegmentDiscoveryCallback([](const std::vector<TranscriptionSegment> &) { drainProgressReports(); });
    const auto output = orvane->transcribeWithOptions(arrays, optionsArray, std::nullopt,
                                                      [&](const TranscriptionProgress &p) { return progress.record(p); });
    ASSERT_EQ(output.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        ASSERT_EQ(results(output[i]).size(), 1u) << i;
        const auto segment = results(output[i])[0]->segments().front();
        EXPECT_EQ(segment.text, i < 4 ? "<|startoftranscript|><|en|><|transcribe|><|0.00|> Hello world.<|2.50|>" : " Fine, thanks.")
            << i;
    }
    EXPECT_EQ(extractor->sortedStarts(), (std::vector{0, 0, 2, 2, 4}));
    EXPECT_EQ(extractor->mostAtOnce, 2);

    // Each array's progress carries its position.
    const auto positions = [&] {
        std::set<std::int64_t> seen;
        for (const TranscriptionProgress &report : progress.snapshot())
            seen.insert(report.windowId);
        return seen;
    };
    EXPECT_EQ(positions(), (std::set<std::int64_t>{0, 1, 2, 3, 4}));
    bool fifthSpokeB = false;
    for (const TranscriptionProgress &report : progress.snapshot()) {
        // Script B only in the fifth's reports, script A never there.
        const bool saysB = report.text.find("Fine") != std::string::npos;
        EXPECT_TRUE(report.windowId == 4 || !saysB) << report.windowId << report.text;
        EXPECT_TRUE(report.windowId != 4 || report.text.find("Hello") == std::string::npos) << report.text;
        fifthSpokeB = fifthSpokeB || (report.windowId == 4 && saysB);
    }
    EXPECT_TRUE(fifthSpokeB);

    // A worker count of 0 runs every array at once.
    auto together = std::make_shared<BatchWatchingExtractor>();
    orvane->setFeatureExtractor(together);
    options.concurrentWorkerCount = 0;
    EXPECT_EQ(orvane->transcribeWithResults(std::vector(3, windowSamples(2)), options).size(), 3u);
    EXPECT_EQ(together->sortedStarts(), (std::vector{0, 0, 0}));
}

TEST_F(OrvaneEntryPointsTest, SeveralItemFormsReportFailuresInPlace)
{
    const auto orvane = pipeline();
    // Lists of different lengths give one failure.
    const auto unbalanced = orvane->transcribeWithOptions(std::vector(2, windowSamples(1)), std::vector<std::optional<DecodingOptions>>(3));
    ASSERT_EQ(unbalanced.size(), 1u);
    EXPECT_EQ(failureMessage(unbalanced[0]), "The number of audio arrays and decoding options must be balanced.");
    EXPECT_TRUE(orvane->transcribeWithOptions({}, {}).empty());

    // Three files, the second missing.
    writeWav(path("one.wav"), windowSamples(2), 16000);
    writeWav(path("three.wav"), windowSamples(2, 0), 16000);
    std::vector<TranscriptionState> states;
    orvane->setTranscriptionStateCallback([&](TranscriptionState state) { states.push_back(state); });
    const auto output = orvane->transcribeWithResults(std::vector{path("one.wav").string(), path("two.wav").string(),
                                                                  path("three.wav").string()});
    ASSERT_EQ(output.size(), 3u);
    EXPECT_EQ(results(output[0])[0]->text(), "Hello world. How are you?");
    EXPECT_NE(failureMessage(output[1]), "success");
    EXPECT_EQ(results(output[2])[0]->text(), "Fine, thanks.");
    EXPECT_EQ(states, (std::vector{TranscriptionState::convertingAudio, TranscriptionState::transcribing, TranscriptionState::finished}));
    const auto optional = orvane->transcribe(std::vector{path("two.wav").string(), path("one.wav").string()});
    EXPECT_EQ(optional[0], std::nullopt);
    EXPECT_TRUE(optional[1]);

    // A negative worker count leaves the loaded files a failure each, never another's result.
    DecodingOptions negative;
    negative.concurrentWorkerCount = -1;
    const auto none = orvane->transcribeWithResults(std::vector{path("one.wav").string(), path("two.wav").string()}, negative);
    ASSERT_EQ(none.size(), 2u);
    EXPECT_NE(failureMessage(none[0]), "success");
    EXPECT_NE(failureMessage(none[1]), "success");
}

TEST_F(OrvaneEntryPointsTest, VoiceActivityChunksLandOnTheWholeTimeline)
{
    const auto orvane = pipeline();
    // 70 seconds of tone at 0.25 with silences at 20-24 s and 45-49 s.
    std::vector<float> audio(70 * 16000);
    for (std::size_t i = 0; i < audio.size(); ++i) {
        const double t = double(i) / 16000;
        const bool silent = (t >= 20 && t < 24) || (t >= 45 && t < 49);
        audio[i] = silent ? 0.0f : 0.25f * float(std::sin(2 * M_PI * 440 * t));
    }
    DecodingOptions options;
    options.chunkingStrategy = ChunkingStrategy::vad;
    std::vector<std::vector<TranscriptionSegment>> discovered;
    std::mutex discoveredLock;
    orvane->setSegmentDiscoveryCallback([&](const std::vector<TranscriptionSegment> &segments) {
        std::lock_guard lock(discoveredLock);
        discovered.push_back(segments);
    });

    const TranscriptionResults found = orvane->transcribe(audio, options, nullptr, nullptr);
    ASSERT_GE(found.size(), 3u);
    float previous = -1;
    for (const auto &result : found) {
        ASSERT_TRUE(result->seekTime());
        const float seekTime = *result->seekTime();
        EXPECT_GT(seekTime, previous);
        previous = seekTime;
        for (const TranscriptionSegment &segment : result->segments()) {
            EXPECT_EQ(segment.seek, std::int64_t(seekTime * 16000));
            EXPECT_GE(segment.start, seekTime);
        }
    }
    EXPECT_EQ(*found[0]->seekTime(), 0.0f);
    EXPECT_LT(*found.back()->seekTime(), 70.0f);
    EXPECT_GT(*found.back()->seekTime(), 40.0f);
    // The discovered segments carry the moved seek too.
    std::set<std::int64_t> seeks;
    for (const auto &window : discovered)
        for (const TranscriptionSegment &segment : window)
            seeks.insert(segment.seek);
    EXPECT_EQ(seeks.size(), found.size());

    // Without chunking the same audio takes the direct path: one result, no seek time.
    const TranscriptionResults direct = orvane->transcribe(audio, std::nullopt, nullptr, nullptr);
    ASSERT_EQ(direct.size(), 1u);
    EXPECT_EQ(direct[0]->seekTime(), std::nullopt);
}
