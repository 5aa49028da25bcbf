#include "../Orvane/AudioTestSupport.h"
#include "SpeechModelTestSupport.h"

#include "Audio/ModelFolderStamp.h"
#include "OCR/ModelManager.h"
#include "OCR/OrvaneEngine.h"
#include "Orvane/Core/Audio/AudioProcessor.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/ML/MLModelError.h"
#include "Sonexa/Shared/Download/HubTestSupport.h"
#include "Support/ConverterScripts.h"
#include "Support/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <future>
#include <thread>

#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string description(const std::optional<TranscriptionEngineError> &error)
{
    return error ? error->localizedDescription() : "no error";
}

class OrvaneEngineTest : public ::testing::Test
{
protected:
    fs::path models() const { return ModelManager::modelsDirectory(m_root.path()); }

    // The test speech model written straight into the models folder.
    void installModel(const std::string &id)
    {
        if (!fs::exists(m_root.path() / "model"))
            writeSpeechModel(m_root.path() / "model");
        fs::create_directories(models());
        fs::copy(m_root.path() / "model", models() / id, fs::copy_options::recursive);
    }

    std::optional<TranscriptionEngineError> wait(const std::function<void(TranscriptionEngine::Completion)> &start)
    {
        bool done = false;
        std::optional<TranscriptionEngineError> result;
        start([&](std::optional<TranscriptionEngineError> error) {
            result = error;
            done = true;
        });
        EXPECT_TRUE(waitUntil([&] { return done; }, std::chrono::seconds(60)));
        return result;
    }

    TranscriptionEngine::Outcome transcribe(OrvaneEngine &engine, const fs::path &file, TranscriptionEngine::ProgressHandler progress = nullptr)
    {
        std::optional<TranscriptionEngine::Outcome> outcome;
        engine.transcribe(file, std::move(progress), [&](TranscriptionEngine::Outcome result) { outcome = std::move(result); });
        EXPECT_TRUE(waitUntil([&] { return outcome.has_value(); }, std::chrono::seconds(60)));
        return outcome.value_or(TranscriptionEngineError::cancelled());
    }

    TestApplication m_app;
    TemporaryDirectory m_root;
    UserDefaults m_defaults{(m_root.path() / "defaults.ini").string()};
};

fs::path speechFixture()
{
    return sourceDir() / "tests/fixtures/audio/speech.m4a";
}

std::shared_ptr<TranscriptionResult> result(const std::string &text, std::vector<std::pair<std::string, float>> segments)
{
    std::vector<TranscriptionSegment> made;
    float start = 0;
    for (const auto &[segmentText, length] : segments) {
        TranscriptionSegment segment;
        segment.text = segmentText;
        segment.start = start;
        segment.end = start + length;
        segment.avgLogprob = -0.25f;
        start += length;
        made.push_back(segment);
    }
    return std::make_shared<TranscriptionResult>(text, made, "en", TranscriptionTimings());
}

} // namespace

TEST(OrvaneEngineConversionTest, WindowsTextsAndResults)
{
    for (const auto &[samples, windows] : std::vector<std::pair<std::size_t, int>>{{0, 1}, {480'000, 1}, {480'001, 2}, {1'440'000, 3}})
        EXPECT_EQ(OrvaneEngine::expectedWindows(samples), windows) << samples;

    const std::pair<std::string, std::string> texts[] = {
        {"<|startoftranscript|><|en|> Hello  world <|endoftext|>", "Hello world"},
        {"<|0.00|>   a    b\n", "a b"},
        {"<|0.00|> <|endoftext|>", ""},
        {"plain", "plain"},
    };
    for (const auto &[text, cleaned] : texts)
        EXPECT_EQ(OrvaneEngine::cleanText(text), cleaned) << text;

    // Special-token-only segments go; the others keep their own times.
    const AppTranscriptionResult converted = OrvaneEngine::convertResults(
        {result("", {{"<|0.00|><|1.00|>", 1.0f}}), result("a", {{"<|1.00|> a<|2.00|>", 1.0f}}), result("b", {{"<|2.00|>  <|3.00|>", 1.0f}, {" b ", 2.0f}})});
    EXPECT_EQ(converted.text, "a b");
    EXPECT_EQ(converted.segments, (std::vector<AppTranscriptionSegment>{{"a", 0.0, 1.0, -0.25}, {"b", 1.0, 3.0, -0.25}}));
    EXPECT_EQ(OrvaneEngine::convertResults({}), AppTranscriptionResult());
}

TEST_F(OrvaneEngineTest, LoadingRulesAndFailures)
{
    installModel("openai_whisper-base.en");
    installModel("openai_whisper-large-v3");
    // Laid out like a model but with nothing loadable in its files.
    writeSpeechModelFiles(models() / "openai_whisper-small.en");
    ModelManager manager(m_root.path(), m_defaults);
    std::vector<OrvaneConfig> configs;
    OrvaneEngine engine(manager, [&](const OrvaneConfig &config) {
        configs.push_back(config);
        return Orvane::create(config);
    });

    // Nothing loaded: no transcription.
    EXPECT_FALSE(engine.isReady());
    EXPECT_EQ(std::get<TranscriptionEngineError>(transcribe(engine, speechFixture())).localizedDescription(),
              "No transcription model is loaded");

    // The selected model loads through the catalogue, once.
    ConsoleCapture console;
    EXPECT_EQ(description(wait([&](auto done) { engine.ensureModelLoaded(std::nullopt, done); })), "no error");
    EXPECT_EQ(engine.currentModel(), "openai_whisper-base.en");
    EXPECT_TRUE(engine.isReady());
    EXPECT_EQ(description(wait([&](auto done) { engine.ensureModelLoaded(std::nullopt, done); })), "no error");
    EXPECT_EQ(configs.size(), 1u);
    const std::string folder = (models() / "openai_whisper-base.en").string();
    // Nothing was loaded before, so nothing is said to be unloaded.
    EXPECT_EQ(console.lines(), (std::vector<std::string>{"OrvaneEngine: Loading model openai_whisper-base.en from " + folder,
                                                         "OrvaneEngine: Model openai_whisper-base.en loaded successfully"}));
    ASSERT_TRUE(configs[0].modelFolder.has_value());
    EXPECT_EQ(configs[0].modelFolder->path(), fs::path(folder));
    EXPECT_EQ(configs[0].computeOptions, std::nullopt);
    EXPECT_FALSE(configs[0].verbose);
    EXPECT_EQ(configs[0].logLevel, Logging::LogLevel::error);
    EXPECT_TRUE(configs[0].download);
    EXPECT_EQ(configs[0].load, std::nullopt);
    const fs::path missing = m_root.path() / "missing.m4a";
    EXPECT_EQ(std::get<TranscriptionEngineError>(transcribe(engine, missing)).localizedDescription(),
              "Audio file not found: " + missing.string());

    // Another selected model replaces the loaded one, which is said to be
    // unloaded; the large model keeps its own compute options, and no line
    // names hardware this machine does not have.
    manager.setSelectedModelId("openai_whisper-large-v3");
    console.clear();
    EXPECT_EQ(description(wait([&](auto done) { engine.ensureModelLoaded(std::nullopt, done); })), "no error");
    EXPECT_EQ(engine.currentModel(), "openai_whisper-large-v3");
    EXPECT_EQ(console.lines(), (std::vector<std::string>{
                                   "OrvaneEngine: Loading model openai_whisper-large-v3 from " +
                                       (models() / "openai_whisper-large-v3").string(),
                                   "OrvaneEngine: Model unloaded",
                                   "OrvaneEngine: Model openai_whisper-large-v3 loaded successfully"}));
    EXPECT_EQ(configs.back().computeOptions, ModelComputeOptions(MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndGPU,
                                                                 MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuOnly));
    EXPECT_EQ(engine.orvane()->modelCompute(), *configs.back().computeOptions);

    // A selected model that is not downloaded, and a broken one.
    manager.setSelectedModelId("openai_whisper-medium.en");
    EXPECT_EQ(description(wait([&](auto done) { engine.ensureModelLoaded(std::nullopt, done); })),
              "Model not found: openai_whisper-medium.en");
    console.clear();
    const auto ensureBroken = [&](auto done) { engine.ensureModelLoaded("openai_whisper-small.en", done); };
    const auto broken = wait(ensureBroken);
    // The folder that does not load, and why, on one line: refused as a
    // model that may load once its folder changes (its job waits), never as
    // a failed transcription.
    const std::string unloadable = (models() / "openai_whisper-small.en/MelSpectrogram.mlmodelc").string();
    ASSERT_TRUE(broken.has_value());
    EXPECT_EQ(broken->kind(), TranscriptionEngineError::Kind::modelUnreachable);
    EXPECT_THAT(description(broken),
                testing::StartsWith("Model openai_whisper-small.en cannot be used now: cannot load the model at " + unloadable + ": "));
    EXPECT_EQ(description(broken).find('\n'), std::string::npos) << description(broken);
    EXPECT_FALSE(engine.isReady());
    EXPECT_EQ(engine.currentModel(), std::nullopt);
    EXPECT_EQ(console.linesStartingWith("OrvaneEngine: Model openai_whisper-small.en cannot be loaded now: cannot load the model at ").size(), 1u);
    EXPECT_EQ(console.linesStartingWith("OrvaneEngine: Failed to load model: ").size(), 0u);

    // The catalogue agrees from then on: the folder, as it stands, does not
    // load, and the next look loads nothing until it changes.
    const std::size_t loads = configs.size();
    EXPECT_EQ(description(wait(ensureBroken)), "Model not found: openai_whisper-small.en");
    EXPECT_EQ(configs.size(), loads);
    EXPECT_EQ(manager.folderState("openai_whisper-small.en"), ModelManager::FolderState::incomplete);
    EXPECT_THAT(manager.folderProblem("openai_whisper-small.en").value_or("none"),
                testing::StartsWith("cannot load the model at " + unloadable + ": "));
    // Written again, it is loaded again.
    writeSpeechModelFiles(models() / "openai_whisper-small.en");
    EXPECT_EQ(wait(ensureBroken).value_or(TranscriptionEngineError::cancelled()).kind(),
              TranscriptionEngineError::Kind::modelUnreachable);
    EXPECT_EQ(configs.size(), loads + 1);
}

// Memory taken since the catalogue's look: the load is refused before any
// folder is read, as a model that may load later (its job waits), not as a
// failed transcription.
TEST_F(OrvaneEngineTest, AModelThatNoLongerFitsInMemoryIsRefusedAsOneThatMayLoadLater)
{
    installModel("openai_whisper-base.en");
    ModelManager manager(m_root.path(), m_defaults);
    OrvaneEngine engine(manager, [](const OrvaneConfig &config) {
        OrvaneConfig tight = config;
        tight.memoryBudget = [] {
            MemoryBudget budget;
            budget.machineBytes = 24'000'000'000;
            budget.availableBytes = 1'000'000;
            return budget;
        };
        return Orvane::create(tight);
    });
    ConsoleCapture console;
    const std::optional<TranscriptionEngineError> refused = wait([&](auto done) { engine.ensureModelLoaded(std::nullopt, done); });
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->kind(), TranscriptionEngineError::Kind::modelTooLarge);
    EXPECT_THAT(description(refused), testing::StartsWith("Model openai_whisper-base.en cannot be loaded now: needs "));
    EXPECT_THAT(description(refused), testing::EndsWith("; this machine can give 1 MB"));
    EXPECT_EQ(console.linesStartingWith("OrvaneEngine: Model openai_whisper-base.en cannot be loaded now: needs ").size(), 1u);
    EXPECT_FALSE(engine.isReady());
}

// A compiled model's folder put in the model's folder as a link to a copy
// outside (the prefill, the encoder), or swapped for one back and forth while
// loads start: nothing outside is ever opened. The catalogue says why the
// model cannot be used; a load that meets the link is refused as one that may
// load later (its job waits), never as a failed transcription.
TEST_F(OrvaneEngineTest, ModelFoldersThatAreLinksAreNeverReadOutside)
{
    installModel("openai_whisper-base.en");
    const fs::path folder = models() / "openai_whisper-base.en";
    const fs::path outside = m_root.path() / "outside";
    fs::create_directories(outside);
    for (const char *name : {"TextDecoderContextPrefill.mlmodelc", "AudioEncoder.mlmodelc"})
        fs::copy(folder / name, outside / name, fs::copy_options::recursive);
    ModelManager manager(m_root.path(), m_defaults);
    OrvaneEngine engine(manager, [](const OrvaneConfig &config) { return Orvane::create(config); });
    const auto ensure = [&](auto done) { engine.ensureModelLoaded(std::nullopt, done); };
    ReadWatch watch(outside);

    for (const std::string name : {"TextDecoderContextPrefill.mlmodelc", "AudioEncoder.mlmodelc"}) {
        SCOPED_TRACE(name);
        fs::rename(folder / name, m_root.path() / "aside");
        fs::create_directory_symlink(outside / name, folder / name);
        const std::optional<TranscriptionEngineError> refused = wait(ensure);
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused->kind(), TranscriptionEngineError::Kind::modelNotFound);
        EXPECT_THAT(manager.folderProblem("openai_whisper-base.en").value_or("none"),
                    testing::HasSubstr(name + " is a link, not a folder"));
        // Loaded by its folder's path, as a caller names it.
        OrvaneConfig config;
        config.modelFolder = ModelFolder::open(folder);
        try {
            Orvane::create(config);
            ADD_FAILURE() << "loaded";
        } catch (const MLModelError &error) {
            EXPECT_EQ(error.kind(), MLModelError::Kind::unreachable) << error.what();
            EXPECT_THAT(error.what(), testing::EndsWith(name + " is a link, not a folder"));
        }
        fs::remove(folder / name);
        fs::rename(m_root.path() / "aside", folder / name);
    }

    // The encoder's folder and a link to the copy outside trade names, again
    // and again, while loads start: each loads the folder, or waits.
    const fs::path encoder = folder / "AudioEncoder.mlmodelc";
    const fs::path link = folder / "swap";
    fs::create_directory_symlink(outside / "AudioEncoder.mlmodelc", link);
    std::atomic<bool> swapping{true};
    std::thread swapper([&] {
        while (swapping) {
            ::renameat2(AT_FDCWD, encoder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (int start = 0; start < 10; ++start) {
        const std::optional<TranscriptionEngineError> error = wait(ensure);
        if (!error) {
            engine.unloadModel();
            continue;
        }
        EXPECT_TRUE(error->kind() == TranscriptionEngineError::Kind::modelUnreachable ||
                    error->kind() == TranscriptionEngineError::Kind::modelNotFound)
            << description(error);
    }
    swapping = false;
    swapper.join();
    EXPECT_EQ(watch.reads(), std::vector<std::string>{});
    if (fs::is_symlink(encoder))
        ::renameat2(AT_FDCWD, encoder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
    fs::remove(link);
    EXPECT_EQ(description(wait(ensure)), "no error");
}

TEST_F(OrvaneEngineTest, AModelFolderReplacedWhileLoadedIsLoadedAfreshForTheNextJob)
{
    installModel("openai_whisper-base.en");
    ModelManager manager(m_root.path(), m_defaults);
    int loads = 0;
    OrvaneEngine engine(manager, [&](const OrvaneConfig &config) {
        ++loads;
        return Orvane::create(config);
    });
    EXPECT_EQ(description(wait([&](auto done) { engine.ensureModelLoaded(std::nullopt, done); })), "no error");
    EXPECT_EQ(description(wait([&](auto done) { engine.ensureModelLoaded(std::nullopt, done); })), "no error");
    EXPECT_EQ(loads, 1);

    // Replaced the way the converter does it: a new folder renamed into place.
    const fs::path folder = models() / "openai_whisper-base.en";
    installModel("openai_whisper-base.en.partial");
    fs::rename(folder, models() / "old");
    fs::rename(models() / "openai_whisper-base.en.partial", folder);
    fs::remove_all(models() / "old");
    EXPECT_EQ(description(wait([&](auto done) { engine.ensureModelLoaded(std::nullopt, done); })), "no error");
    EXPECT_EQ(loads, 2);

    // Removed: the next job finds no model instead of the one still in memory.
    fs::remove_all(folder);
    EXPECT_EQ(description(wait([&](auto done) { engine.ensureModelLoaded(std::nullopt, done); })),
              "Model not found: openai_whisper-base.en");
}

TEST_F(OrvaneEngineTest, DownloadLoadAndTranscribeTheSpokenFixture)
{
    FakeHub hub;
    const ScopedEnvironment environment("REGISTRY_URL", hub.baseURL());
    writeSpeechModel(m_root.path() / "source");
    serveFolder(hub, m_root.path() / "source", "openai_whisper-base.en/");
    ModelManager manager(m_root.path(), m_defaults);
    OrvaneEngine engine(manager);

    // The main thread stays free: a timer keeps firing while the work runs elsewhere.
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0, longestGap = 0;
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        longestGap = std::max(longestGap, now - last);
        last = now;
        ++ticks;
    });
    timer.start(5);

    EXPECT_EQ(description(wait([&](auto done) { manager.downloadModel("openai_whisper-base.en", done); })), "no error");
    std::vector<double> fractions;
    std::mutex fractionsLock;
    std::optional<TranscriptionEngine::Outcome> outcome;
    ConsoleCapture console;
    engine.transcribeWithSelectedModel(speechFixture(),
                                       [&](double fraction) {
                                           std::lock_guard lock(fractionsLock);
                                           fractions.push_back(fraction);
                                       },
                                       [&](TranscriptionEngine::Outcome result) { outcome = std::move(result); });
    ASSERT_TRUE(waitUntil([&] { return outcome.has_value(); }, std::chrono::seconds(60)));
    timer.stop();

    const auto *transcript = std::get_if<AppTranscriptionResult>(&*outcome);
    ASSERT_TRUE(transcript) << std::get<TranscriptionEngineError>(*outcome).what();
    EXPECT_EQ(transcript->text, "Hello from Lumora. The meeting starts now.");
    ASSERT_EQ(transcript->segments.size(), 2u);
    EXPECT_EQ(transcript->segments[0].text, "Hello from Lumora.");
    EXPECT_DOUBLE_EQ(transcript->segments[0].startTime, 0.0);
    EXPECT_NEAR(transcript->segments[0].endTime, 1.6, 1e-6);
    EXPECT_EQ(transcript->segments[1].text, "The meeting starts now.");
    EXPECT_NEAR(transcript->segments[1].startTime, 1.6, 1e-6);
    EXPECT_NEAR(transcript->segments[1].endTime, 3.2, 1e-6);
    EXPECT_TRUE(transcript->segments[0].confidence);
    EXPECT_TRUE(console.contains("OrvaneEngine: Starting transcription of speech.m4a"));
    EXPECT_TRUE(console.contains("OrvaneEngine: Audio duration: 3.3s, expected windows: 1"));
    EXPECT_TRUE(console.contains("OrvaneEngine: Transcription complete - 2 segments, 42 chars"));
    // Progress reports run on the engine's own threads and may trail the result.
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard lock(fractionsLock);
        return !fractions.empty();
    }));
    {
        std::lock_guard lock(fractionsLock);
        for (double fraction : fractions)
            EXPECT_EQ(fraction, 1.0);
    }
    EXPECT_GT(ticks, 20);
    EXPECT_LT(longestGap, 500);
}

TEST_F(OrvaneEngineTest, LongAudioReadByWindowsGivesTheWholeArraysTranscript)
{
    installModel("openai_whisper-base.en");
    ModelManager manager(m_root.path(), m_defaults);
    OrvaneEngine engine(manager);
    ASSERT_EQ(description(wait([&](auto done) { engine.ensureModelLoaded(std::nullopt, done); })), "no error");

    // 75 seconds of 44.1 kHz stereo AAC: resampled in several reads, and
    // transcribed in its three windows.
    const fs::path file = m_root.path() / "long.m4a";
    makeAudio(file, "aevalsrc=0.3*sin(2*PI*440*t)|0.2*sin(2*PI*550*t):s=44100:d=75", "-c:a aac");
    const TranscriptionEngine::Outcome outcome = transcribe(engine, file);
    const auto *transcript = std::get_if<AppTranscriptionResult>(&outcome);
    ASSERT_TRUE(transcript) << std::get<TranscriptionEngineError>(outcome).what();

    const std::vector<float> whole = AudioProcessor::loadAudioAsFloatArray(file.string());
    const AppTranscriptionResult expected = OrvaneEngine::convertResults(engine.orvane()->transcribe(whole, std::nullopt, nullptr, nullptr));
    EXPECT_EQ(*transcript, expected);
    ASSERT_EQ(transcript->segments.size(), 6u);
    EXPECT_NEAR(transcript->segments.back().endTime, 63.2, 0.01); // the last window starts at 60 s
}

// A model call cannot be interrupted: a shutdown with a limit gives up on one
// that outlasts it and says so; an idle engine shuts down at once, whatever the limit.
TEST_F(OrvaneEngineTest, ShutDownWithinALimitLeavesAModelCallThatOutlastsIt)
{
    installModel("openai_whisper-base.en");
    ModelManager manager(m_root.path(), m_defaults);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> loading = false;
    OrvaneEngine busy(manager, [&](const OrvaneConfig &) -> std::unique_ptr<Orvane> {
        loading = true;
        released.wait();
        throw std::runtime_error("released");
    });
    busy.ensureModelLoaded(std::nullopt, [](std::optional<TranscriptionEngineError>) {});
    ASSERT_TRUE(waitUntil([&] { return loading.load(); }, std::chrono::seconds(10)));
    QElapsedTimer waited;
    waited.start();
    EXPECT_FALSE(busy.shutDownWithin(std::chrono::milliseconds(200)));
    EXPECT_LT(waited.elapsed(), 5000);
    EXPECT_TRUE(busy.stillRunning());
    release.set_value(); // the destructor joins the worker once the call returns

    // Idle, it has ended even when no time is left, as at a quit past its deadline.
    OrvaneEngine idle(manager);
    EXPECT_TRUE(idle.shutDownWithin(std::chrono::milliseconds(0)));
    EXPECT_FALSE(idle.stillRunning());
}

// A tokenizer the engine could not use: the catalogue shows why, each job
// waits (the model is not there to load) with the reason said once, and
// nothing is loaded until the folder is mended.
TEST_F(OrvaneEngineTest, AnUnusableTokenizerKeepsTheModelUnloadedUntilMended)
{
    installModel("openai_whisper-base.en");
    const fs::path tokenizer = models() / "openai_whisper-base.en/tokenizer.json";
    fs::copy_file(tokenizer, m_root.path() / "kept.json");
    std::ofstream(tokenizer, std::ios::trunc) << "{}";
    LoggedLines console;
    ModelManager manager(m_root.path(), m_defaults);
    int loads = 0;
    OrvaneEngine engine(manager, [&](const OrvaneConfig &config) {
        ++loads;
        return Orvane::create(config);
    });
    const auto ensure = [&](auto done) { engine.ensureModelLoaded(std::nullopt, done); };
    for (int job = 0; job < 3; ++job) {
        const std::optional<TranscriptionEngineError> refused = wait(ensure);
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused->kind(), TranscriptionEngineError::Kind::modelNotFound);
    }
    EXPECT_EQ(loads, 0);
    EXPECT_THAT(manager.folderProblem("openai_whisper-base.en").value_or("none"),
                testing::AllOf(testing::HasSubstr("its tokenizer cannot be used: "), testing::HasSubstr("Unsupported pre-tokenizer")));
    std::size_t said = 0;
    for (const std::string &line : console.lines())
        said += line.find("Unsupported pre-tokenizer") != std::string::npos;
    EXPECT_EQ(said, 1u);

    fs::remove(tokenizer);
    fs::copy_file(m_root.path() / "kept.json", tokenizer);
    EXPECT_EQ(description(wait(ensure)), "no error");
    EXPECT_EQ(loads, 1);
}

namespace {

// A manual clock whose next wait first runs `beforeWait` (a writer that
// changes a model folder between the engine's looks at it).
class WritingClock : public ManualClock
{
public:
    std::function<void()> beforeWait;

    bool waitUntil(std::condition_variable &condition, std::unique_lock<std::mutex> &lock, SteadyTime deadline,
                   const std::function<bool()> &done) override
    {
        if (beforeWait)
            std::exchange(beforeWait, nullptr)();
        return ManualClock::waitUntil(condition, lock, deadline, done);
    }
};

} // namespace

// A load fails on the model's own files while a writer changes the folder
// between the engine's two looks (the second the settling time after the
// first, whatever the files' times say): the failure is not taken for the
// folder's, and the model is loaded again at the next job. Standing still
// through the settling time, the same failure is the folder's: the
// catalogue says so and loads nothing until the folder changes.
TEST_F(OrvaneEngineTest, AFolderChangedBetweenTheLooksAfterAFailedLoadIsNotTakenForItsFault)
{
    const std::string id = "openai_whisper-small.en";
    const fs::path folder = models() / id;
    writeSpeechModelFiles(folder);
    ModelManager manager(m_root.path(), m_defaults);
    WritingClock clock;
    int loads = 0;
    OrvaneEngine engine(
        manager,
        [&](const OrvaneConfig &config) {
            ++loads;
            return Orvane::create(config);
        },
        nullptr, clock);
    const auto ensure = [&](auto done) { engine.ensureModelLoaded(id, done); };
    const std::string unloadable = "cannot load the model at " + (folder / "MelSpectrogram.mlmodelc").string() + ": ";

    clock.beforeWait = [&] { FileIO::writeFile(folder / "config.json", FileIO::readFile(folder / "config.json", UINT64_MAX)); };
    const std::optional<TranscriptionEngineError> changing = wait(ensure);
    ASSERT_TRUE(changing.has_value());
    EXPECT_EQ(changing->kind(), TranscriptionEngineError::Kind::modelUnreachable);
    EXPECT_THAT(changing->payload(), testing::StartsWith("its folder changed while it loaded (" + unloadable));
    EXPECT_EQ(manager.folderState(id), ModelManager::FolderState::installed);
    EXPECT_EQ(loads, 1);

    const std::optional<TranscriptionEngineError> steady = wait(ensure);
    ASSERT_TRUE(steady.has_value());
    EXPECT_THAT(steady->payload(), testing::StartsWith(unloadable));
    EXPECT_EQ(loads, 2);
    EXPECT_EQ(description(wait(ensure)), "Model not found: " + id);
    EXPECT_EQ(loads, 2);
    EXPECT_EQ(manager.folderState(id), ModelManager::FolderState::incomplete);
}

// Loads that fail for what no change of the model's folder mends (memory
// taken meanwhile, too many open files, a read error): the model is not
// counted as broken; its jobs wait and it is tried again after a pause that
// doubles with each failure, said with the reason.
TEST_F(OrvaneEngineTest, AFailureThatIsNotTheFoldersIsTriedAgainAfterGrowingPauses)
{
    installModel("openai_whisper-base.en");
    const std::string id = "openai_whisper-base.en";
    const fs::path weights = models() / id / "AudioEncoder.mlmodelc/weights.safetensors";
    ModelManager manager(m_root.path(), m_defaults);
    ManualClock clock;
    struct Case
    {
        const char *what;
        std::function<std::unique_ptr<Orvane>(const OrvaneConfig &)> fail;
        std::string said;
    };
    const Case cases[] = {
        {"memory taken meanwhile", [](const OrvaneConfig &) -> std::unique_ptr<Orvane> { throw std::bad_alloc(); },
         "it needed more memory than the process could have"},
        {"too many open files",
         [](const OrvaneConfig &config) {
             const DescriptorsTaken taken;
             return Orvane::create(config);
         },
         "Too many open files"},
        {"a read error, as the weights' reader gives it",
         [&](const OrvaneConfig &) -> std::unique_ptr<Orvane> {
             try {
                 throw ConfinedFileError(ConfinedFileError::Kind::unreadable, weights.parent_path(), "weights.safetensors",
                                         "cannot be read: Input/output error", EIO);
             } catch (const ConfinedFileError &) {
                 std::throw_with_nested(MLModelError("the model at " + weights.parent_path().string() +
                                                     " cannot be loaded: weights.safetensors cannot be read: Input/output error",
                                                     MLModelError::Kind::unreachable));
             }
         },
         "Input/output error"},
    };
    const Case *failing = nullptr;
    int loads = 0;
    OrvaneEngine engine(
        manager,
        [&](const OrvaneConfig &config) {
            ++loads;
            return failing ? failing->fail(config) : Orvane::create(config);
        },
        nullptr, clock);
    const auto ensure = [&](auto done) { engine.ensureModelLoaded(std::nullopt, done); };
    // Loaded once first, so that what a load needs beside the folder is there.
    ASSERT_EQ(description(wait(ensure)), "no error");

    for (const Case &test : cases) {
        SCOPED_TRACE(test.what);
        engine.unloadModel();
        failing = &test;
        loads = 0;
        const auto refused = [&](const std::string &pause) {
            const std::optional<TranscriptionEngineError> error = wait(ensure);
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(error->kind(), TranscriptionEngineError::Kind::modelUnreachable);
            EXPECT_THAT(error->payload(), testing::HasSubstr(test.said));
            EXPECT_THAT(error->payload(), testing::EndsWith("; it is tried again in " + pause));
            // Said as what it is: nothing in the folder is to be mended.
            EXPECT_THAT(error->payload(), testing::Not(testing::HasSubstr("onvert")));
            EXPECT_THAT(error->payload(), testing::Not(testing::HasSubstr("put the model's")));
            EXPECT_EQ(error->retryAfter().has_value(), true);
            EXPECT_EQ(manager.folderState(id), ModelManager::FolderState::installed);
        };
        refused("10 s");
        EXPECT_EQ(loads, 1);
        // Within the pause no load is tried.
        clock.advance(std::chrono::seconds(4));
        refused("6 s");
        EXPECT_EQ(loads, 1);
        clock.advance(std::chrono::seconds(6));
        refused("20 s");
        EXPECT_EQ(loads, 2);
        clock.advance(std::chrono::seconds(20));
        failing = nullptr;
        EXPECT_EQ(description(wait(ensure)), "no error");
        EXPECT_EQ(loads, 3);
    }
}

// A load that fails naming no cause (a fault of the program's) is not waited
// out as one of the moment: the job meets it as its own failure, saying that
// it named none, and the next ask loads again at once.
TEST_F(OrvaneEngineTest, ALoadFailureThatNamesNoCauseIsTheJobsToTryAgain)
{
    installModel("openai_whisper-base.en");
    ModelManager manager(m_root.path(), m_defaults);
    ManualClock clock;
    int loads = 0;
    OrvaneEngine engine(
        manager,
        [&](const OrvaneConfig &) -> std::unique_ptr<Orvane> {
            ++loads;
            throw std::logic_error("labels do not match");
        },
        nullptr, clock);
    const auto ensure = [&](auto done) { engine.ensureModelLoaded(std::nullopt, done); };
    for (int load = 1; load <= 2; ++load) {
        const std::optional<TranscriptionEngineError> error = wait(ensure);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind(), TranscriptionEngineError::Kind::transcriptionFailed);
        EXPECT_EQ(error->namedCause(), std::nullopt);
        EXPECT_EQ(error->retryAfter(), std::nullopt);
        EXPECT_THAT(error->payload(), testing::HasSubstr("labels do not match"));
        EXPECT_EQ(loads, load);
    }
}

// A model without a tokenizer, whose hub serves one that names an id past
// the decoder's vocabulary: the refusal is said as the hub's, never as a
// change of the folder; while the job waits, the hub is asked again only
// after growing pauses, and the file it lists as before is not fetched
// again. A file the hub lists anew is.
TEST_F(OrvaneEngineTest, ATokenizerTheHubGivesThatCannotBeUsedIsNotFetchedAgain)
{
    CleanHubEnvironment environment;
    FakeHub hub;
    environment.set("REGISTRY_URL", hub.baseURL());
    installModel("openai_whisper-base.en");
    const std::string id = "openai_whisper-base.en";
    const fs::path folder = models() / id;
    nlohmann::json data = nlohmann::json::parse(stringOf(FileIO::readFile(folder / "tokenizer.json", UINT64_MAX)));
    const std::string config = stringOf(FileIO::readFile(folder / "tokenizer_config.json", UINT64_MAX));
    fs::remove(folder / "tokenizer.json");
    fs::remove(folder / "tokenizer_config.json");
    data["added_tokens"].push_back({{"id", 51865}, {"content", "<|past|>"}});
    const std::string repo = "openai/whisper-base";
    hub.addFile(repo, "tokenizer.json", FakeHub::File{data.dump()});
    hub.addFile(repo, "tokenizer_config.json", FakeHub::File{config});
    const auto fetches = [&] { return hub.requestsTo(FakeHub::filePath(repo, "tokenizer.json")).size(); };
    const auto listings = [&] { return hub.requestsTo(FakeHub::treePath(repo, "")).size(); };

    ModelManager manager(m_root.path(), m_defaults);
    ManualClock clock;
    OrvaneEngine engine(manager, Orvane::create, nullptr, clock);
    ConsoleCapture console;
    const auto ensure = [&](auto done) { engine.ensureModelLoaded(std::nullopt, done); };
    const std::string said = "The model at " + folder.string() +
                             " has no tokenizer (tokenizer.json and tokenizer_config.json), and the one the hub gives for " +
                             repo + " cannot be used: tokenizer.json gives token id 51865, beyond the decoder's vocabulary of 51865";
    const auto refused = [&](const std::string &pause) {
        const std::optional<TranscriptionEngineError> error = wait(ensure);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind(), TranscriptionEngineError::Kind::modelUnreachable);
        EXPECT_EQ(error->payload(), said + "; it is tried again in " + pause);
    };

    refused("10 s");
    EXPECT_EQ(listings(), 1u);
    EXPECT_EQ(fetches(), 1u);
    // The job's looks within the pause ask the hub nothing.
    for (int look = 0; look < 5; ++look)
        refused("10 s");
    EXPECT_EQ(listings(), 1u);
    // Once the pause is over, the hub lists the file as before: it is not fetched.
    for (const auto &[pause, next] : {std::pair{10, "20 s"}, std::pair{20, "40 s"}}) {
        clock.advance(std::chrono::seconds(pause));
        refused(next);
    }
    EXPECT_EQ(listings(), 3u);
    EXPECT_EQ(fetches(), 1u);
    EXPECT_EQ(manager.folderState(id), ModelManager::FolderState::installed);
    EXPECT_FALSE(fs::exists(folder / "models"));
    for (const std::string &line : console.linesStartingWith("OrvaneEngine: Model " + id + " cannot be loaded now: "))
        EXPECT_EQ(line.find("changed"), std::string::npos) << line;

    // Listed anew (another size), it is fetched again.
    data["added_tokens"].back()["content"] = "<|past again|>";
    hub.addFile(repo, "tokenizer.json", FakeHub::File{data.dump()});
    clock.advance(std::chrono::seconds(40));
    refused("80 s");
    EXPECT_GT(fetches(), 1u);
}
