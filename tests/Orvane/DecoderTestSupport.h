#pragma once

#include "Orvane/Core/AudioEncoder.h"
#include "Orvane/Core/FeatureExtractor.h"
#include "Orvane/Core/Text/BPETokenizer.h"
#include "Orvane/Core/Text/WhisperTokenizerWrapper.h"
#include "Orvane/Core/TextDecoder.h"
#include "Orvane/Core/TextDecoderContextPrefill.h"
#include "Support/OrvaneFixture/FixtureTokenizer.h"
#include "Support/OrvaneFixture/OrvaneFixture.h"
#include "Support/TestSupport.h"
#include "Orvane/Utilities/BackgroundExecutor.h"
#include "Orvane/Utilities/Logging.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The real-width fixture vocabulary ("<|endoftext|>" 50257, "<|0.00|>" 50364),
// learned once per process and shared through the build tree's cache.
inline std::shared_ptr<const WhisperTokenizerWrapper> fixtureTokenizer()
{
    static const std::shared_ptr<const WhisperTokenizerWrapper> tokenizer = [] {
        const auto folder = FixtureTokenizer::cached(besideTestProgram("fixture-cache"), FixtureTokenizerSize::realWidth);
        std::ifstream file(folder / "tokenizer.json");
        const nlohmann::json data = nlohmann::json::parse(file);
        return std::make_shared<WhisperTokenizerWrapper>(BPETokenizer::create(FixtureTokenizer::tokenizerConfig(), data), folder);
    }();
    return tokenizer;
}

inline std::int64_t tokenId(const std::string &text)
{
    const auto id = fixtureTokenizer()->convertTokenToId(text);
    EXPECT_TRUE(id) << text;
    return id.value_or(0);
}

// The timestamp token of a time in seconds.
inline std::int64_t timeToken(double seconds)
{
    return fixtureTokenizer()->specialTokens().timeTokenBegin + std::llround(seconds / 0.02);
}

// A script: the listed pieces, each a control token ("<|...|>") or text to encode.
inline std::vector<std::int64_t> script(const std::vector<std::string> &pieces)
{
    std::vector<std::int64_t> tokens;
    for (const std::string &piece : pieces) {
        if (piece.rfind("<|", 0) == 0) {
            tokens.push_back(tokenId(piece));
            continue;
        }
        for (std::int64_t id : fixtureTokenizer()->encode(piece))
            tokens.push_back(id);
    }
    return tokens;
}

// The engine's log lines at debug level while it lives.
struct DecoderLogCapture
{
    DecoderLogCapture()
    {
        Logging::shared().setLogLevel(Logging::LogLevel::debug);
        Logging::shared().setLoggingCallback([this](const std::string &line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        });
    }
    ~DecoderLogCapture()
    {
        Logging::shared().setLoggingCallback(nullptr);
        Logging::shared().setLogLevel(Logging::LogLevel::none);
    }
    bool contains(const std::string &line) const
    {
        std::lock_guard lock(mutex);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::size_t count(const std::string &prefix) const
    {
        std::lock_guard lock(mutex);
        return std::size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string &l) { return l.rfind(prefix, 0) == 0; }));
    }
    mutable std::mutex mutex;
    std::vector<std::string> lines;
};

enum class Width { multilingual, englishOnly };
enum class Prefill { with, without };

// A complete scripted speech model set in a temporary folder, loaded: the
// tiny sizes with a real-width vocabulary. The decoder runs its progress
// reports on `reports` when given.
struct ScriptedModels
{
    ScriptedModels(const std::vector<std::vector<std::int64_t>> &scripts, Width width = Width::multilingual,
                   Prefill prefill = Prefill::with, const std::vector<OrvaneFixture::SoftStep> &softSteps = {},
                   TextDecoder::ReportExecutor reports = {})
        : decoder(std::make_shared<TextDecoder>(std::move(reports)))
    {
        size.vocabularySize = width == Width::multilingual ? 51865 : 51864;
        const std::filesystem::path folder = dir.path().toStdString();
        OrvaneFixture::writeMelSpectrogram(folder / "MelSpectrogram.mlmodelc", size);
        OrvaneFixture::writeAudioEncoder(folder / "AudioEncoder.mlmodelc", size);
        OrvaneFixture::writeTextDecoder(folder / "TextDecoder.mlmodelc", size, scripts, softSteps);
        OrvaneFixture::writeTextDecoderContextPrefill(folder / "TextDecoderContextPrefill.mlmodelc", size);
        mel->loadModel(folder / "MelSpectrogram.mlmodelc", MLComputeUnits::cpuOnly, PrewarmMode::keep);
        encoder->loadModel(folder / "AudioEncoder.mlmodelc", MLComputeUnits::cpuOnly, PrewarmMode::keep);
        decoder->loadModel(folder / "TextDecoder.mlmodelc", MLComputeUnits::cpuOnly, PrewarmMode::keep);
        if (prefill == Prefill::with) {
            auto prefillModel = std::make_shared<TextDecoderContextPrefill>();
            prefillModel->loadModel(folder / "TextDecoderContextPrefill.mlmodelc", MLComputeUnits::cpuOnly, PrewarmMode::keep);
            decoder->setPrefillData(prefillModel);
        }
        decoder->setTokenizer(fixtureTokenizer());
        decoder->setIsModelMultilingual(*decoder->logitsSize() != 51864);
    }

    // The encoder output of a window whose loudest sample is `peak` (it selects the script).
    AudioEncoderOutputType encoded(float peak) const
    {
        MLMultiArray samples({size.windowSamples}, MLMultiArrayDataType::float32);
        samples.setValue(100, peak);
        const auto features = mel->logMelSpectrogram(AudioProcessorOutputType(samples));
        return *encoder->encodeFeatures(*features);
    }

    QTemporaryDir dir;
    OrvaneFixtureSize size = OrvaneFixtureSize::tiny();
    std::shared_ptr<FeatureExtractor> mel = std::make_shared<FeatureExtractor>();
    std::shared_ptr<AudioEncoder> encoder = std::make_shared<AudioEncoder>();
    std::shared_ptr<TextDecoder> decoder;
};

// Progress reports collected from the callback's threads.
// Returns once every progress report queued so far has been delivered. The
// reports run at low priority and can trail far behind on a busy machine, so
// no fixed wait is long enough. One task per thread of the reporting executor
// holds its thread until all of them run: by then, since the executor takes
// its work in order, everything queued before them has finished. Drains from
// several threads take turns, or their holds could share the threads and
// wait for each other for ever.
inline void drainProgressReports()
{
    static std::mutex oneAtATime;
    std::lock_guard turn(oneAtATime);
    BackgroundExecutor &executor = BackgroundExecutor::lowPriority();
    const int threads = executor.threads();
    std::latch allRunning(threads);
    std::vector<std::future<void>> holds;
    for (int i = 0; i < threads; ++i)
        holds.push_back(executor.async([&allRunning] { allRunning.arrive_and_wait(); }));
    for (std::future<void> &hold : holds)
        hold.wait();
}

struct ProgressLog
{
    std::optional<bool> record(const TranscriptionProgress &progress)
    {
        std::lock_guard lock(mutex);
        reports.push_back(progress);
        changed.notify_all();
        return std::nullopt;
    }
    // Waits until `count` reports arrived, for reports already queued.
    bool waitFor(std::size_t count)
    {
        drainProgressReports();
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return reports.size() >= count; });
    }
    std::vector<TranscriptionProgress> snapshot()
    {
        std::lock_guard lock(mutex);
        return reports;
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<TranscriptionProgress> reports;
};
