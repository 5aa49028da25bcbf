#include "AudioTestSupport.h"
#include "PipelineTestSupport.h"

#include "Orvane/Core/Audio/AudioProcessor.h"
#include "Orvane/Core/Text/LogitsFilters.h"
#include "Orvane/Utilities/WhisperError.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace fs = std::filesystem;

namespace {

class OrvanePipelineTest : public ::testing::Test
{
protected:
    fs::path path(const std::string &name) const { return fs::path(m_dir.path().toStdString()) / name; }

    // One fixture model folder per test, copied for the variants a case needs.
    const fs::path &model()
    {
        if (m_model.empty()) {
            m_model = path("openai_whisper-base");
            writePipelineModel(m_model);
        }
        return m_model;
    }

    fs::path modelCopy(const std::string &name, const std::function<void(const fs::path &)> &change)
    {
        const fs::path copy = path(name);
        fs::copy(model(), copy, fs::copy_options::recursive);
        change(copy);
        return copy;
    }

    void TearDown() override { Logging::shared().setLogLevel(Logging::LogLevel::none); }

    QTemporaryDir m_dir;
    fs::path m_model;
};

} // namespace

TEST_F(OrvanePipelineTest, AdapterConfigurationLoadsTheFolderWithItsTokenizer)
{
    const auto orvane = Orvane::create(adapterConfig(model()));
    EXPECT_EQ(orvane->modelState(), ModelState::loaded);
    EXPECT_EQ(orvane->modelFolder(), model());
    EXPECT_EQ(Logging::shared().logLevel(), Logging::LogLevel::none);
    // Width 51865 with an encoder of no known size reads as the multilingual base model.
    EXPECT_EQ(orvane->modelVariant(), ModelVariant::base);
    EXPECT_TRUE(orvane->textDecoder()->isModelMultilingual());
    ASSERT_TRUE(orvane->tokenizer());
    EXPECT_EQ(orvane->tokenizer()->specialTokens().endToken, 50257);
    EXPECT_EQ(orvane->textDecoder()->tokenizer(), orvane->tokenizer());
    EXPECT_TRUE(orvane->textDecoder()->prefillData());
    EXPECT_FALSE(fs::exists(model() / "models")); // found in the folder itself, nothing fetched
    const ModelComputeOptions compute = orvane->modelCompute();
    EXPECT_EQ(compute, ModelComputeOptions(MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndNeuralEngine,
                                           MLComputeUnits::cpuAndNeuralEngine, MLComputeUnits::cpuOnly));
    EXPECT_GT(orvane->currentTimings().modelLoading, 0.0);

    // The states a load walks through, with the old state each time.
    OrvaneConfig config = adapterConfig(model());
    config.load = false;
    const auto manual = Orvane::create(config);
    std::vector<std::pair<std::optional<ModelState>, ModelState>> states;
    manual->setModelStateCallback([&](std::optional<ModelState> old, ModelState now) { states.emplace_back(old, now); });
    manual->loadModels();
    const decltype(states) expected{{ModelState::unloaded, ModelState::loading}, {ModelState::loading, ModelState::loaded}};
    EXPECT_EQ(states, expected);
}

TEST_F(OrvanePipelineTest, ConfigurationCases)
{
    auto filtered = std::make_shared<TextDecoder>();
    filtered->setLogitsFilters(std::vector<std::shared_ptr<LogitsFiltering>>{std::make_shared<SuppressBlankFilter>(fixtureTokenizer()->specialTokens(), 0)});
    const fs::path noPrefill = modelCopy("no-prefill", [](const fs::path &folder) { fs::remove_all(folder / "TextDecoderContextPrefill.mlmodelc"); });
    const fs::path packageOnly = modelCopy("package-only", [](const fs::path &folder) {
        const fs::path package = folder / "AudioEncoder.mlpackage/Data/com.apple.CoreML";
        fs::create_directories(package);
        fs::copy(folder / "AudioEncoder.mlmodelc", package / "model.mlmodel", fs::copy_options::recursive);
        fs::remove_all(folder / "AudioEncoder.mlmodelc");
    });
    const fs::path noEncoder = modelCopy("no-encoder", [](const fs::path &folder) { fs::remove_all(folder / "AudioEncoder.mlmodelc"); });

    struct Case
    {
        const char *name;
        std::function<void(OrvaneConfig &)> configure;
        std::function<void(Orvane &)> check;
        std::string error = "no error";
    };
    const std::vector<Case> cases{
        {"verbose false silences a debug level", [](OrvaneConfig &c) { c.logLevel = Logging::LogLevel::debug; },
         [](Orvane &) { EXPECT_EQ(Logging::shared().logLevel(), Logging::LogLevel::none); }},
        {"verbose true takes the level",
         [](OrvaneConfig &c) {
             c.verbose = true;
             c.logLevel = Logging::LogLevel::debug;
         },
         [](Orvane &) { EXPECT_EQ(Logging::shared().logLevel(), Logging::LogLevel::debug); }},
        {"load false keeps the models unloaded", [](OrvaneConfig &c) { c.load = false; },
         [](Orvane &o) {
             EXPECT_EQ(o.modelState(), ModelState::unloaded);
             EXPECT_FALSE(o.tokenizer());
         }},
        {"no folder and no download: nothing happens",
         [](OrvaneConfig &c) {
             c.modelFolder.reset();
             c.download = false;
         },
         [](Orvane &o) {
             EXPECT_EQ(o.modelFolder(), std::nullopt);
             EXPECT_EQ(o.modelState(), ModelState::unloaded);
             EXPECT_EQ(errorMessage([&] { o.loadModels(); }), "Model folder is not set.");
         }},
        {"an empty filter list replaces the decoder's filters",
         [&](OrvaneConfig &c) {
             c.textDecoder = filtered;
             c.logitsFilters = std::vector<std::shared_ptr<LogitsFiltering>>{};
         },
         [](Orvane &o) { EXPECT_EQ(o.textDecoder()->logitsFilters(), std::vector<std::shared_ptr<LogitsFiltering>>{}); }},
        {"given compute units are used as they are",
         [](OrvaneConfig &c) {
             c.computeOptions = ModelComputeOptions(MLComputeUnits::cpuOnly, MLComputeUnits::cpuOnly, MLComputeUnits::all,
                                                    MLComputeUnits::cpuAndGPU);
         },
         [](Orvane &o) {
             EXPECT_EQ(o.modelCompute(), ModelComputeOptions(MLComputeUnits::cpuOnly, MLComputeUnits::cpuOnly, MLComputeUnits::all,
                                                             MLComputeUnits::cpuAndGPU));
         }},
        {"no prefill model", [&](OrvaneConfig &c) { c = adapterConfig(noPrefill); },
         [](Orvane &o) {
             EXPECT_EQ(o.modelState(), ModelState::loaded);
             EXPECT_FALSE(o.textDecoder()->prefillData());
         }},
        {"the encoder as a package only", [&](OrvaneConfig &c) { c = adapterConfig(packageOnly); },
         [](Orvane &o) {
             EXPECT_EQ(o.modelState(), ModelState::loaded);
             EXPECT_EQ(o.audioEncoder()->embedSize(), OrvaneFixtureSize::tiny().encoderWidth);
         }},
        {"neither form of the encoder", [&](OrvaneConfig &c) { c = adapterConfig(noEncoder); }, nullptr,
         "Model file not found at " + (noEncoder / "AudioEncoder.mlmodelc").string()},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        OrvaneConfig config = adapterConfig(model());
        test.configure(config);
        std::unique_ptr<Orvane> orvane;
        EXPECT_EQ(errorMessage([&] { orvane = Orvane::create(config); }), test.error);
        if (orvane && test.check)
            test.check(*orvane);
        Logging::shared().setLogLevel(Logging::LogLevel::none);
    }
    // Only an absent encoder setting takes the newer systems' rule.
    EXPECT_EQ(ModelComputeOptions(MLComputeUnits::cpuOnly).audioEncoderCompute, MLComputeUnits::cpuAndNeuralEngine);
}

TEST_F(OrvanePipelineTest, PrewarmUnloadAndClearState)
{
    OrvaneConfig config = adapterConfig(model());
    config.load = false;
    const auto orvane = Orvane::create(config);
    orvane->prewarmModels();
    EXPECT_EQ(orvane->modelState(), ModelState::prewarmed);
    EXPECT_FALSE(orvane->tokenizer());
    EXPECT_EQ(orvane->modelVariant(), ModelVariant::tiny);
    EXPECT_FALSE(orvane->textDecoder()->logitsSize()); // prepared, then dropped
    EXPECT_GT(orvane->currentTimings().prewarmLoadTime, 0.0);

    orvane->loadModels();
    const auto tokenizer = orvane->tokenizer();
    ASSERT_TRUE(tokenizer);
    orvane->unloadModels();
    EXPECT_EQ(orvane->modelState(), ModelState::unloaded);
    EXPECT_EQ(orvane->tokenizer(), tokenizer);
    EXPECT_FALSE(orvane->textDecoder()->logitsSize());
    {
        DecoderLogCapture log;
        orvane->loadModels();
        EXPECT_TRUE(log.contains("Tokenizer already exists on Orvane, skipping load"));
    }
    EXPECT_EQ(orvane->tokenizer(), tokenizer);

    orvane->clearState();
    const TranscriptionTimings fresh;
    EXPECT_EQ(orvane->currentTimings().pipelineStart, fresh.pipelineStart);
    EXPECT_EQ(orvane->currentTimings().firstTokenTime, fresh.firstTokenTime);
    EXPECT_EQ(orvane->currentTimings().inputAudioSeconds, 0.001);
    EXPECT_EQ(orvane->currentTimings().modelLoading, 0.0);
}

TEST_F(OrvanePipelineTest, LanguageDetection)
{
    const fs::path folder = path("detect");
    writePipelineModel(folder, Width::multilingual, {scriptA(), scriptB("<|de|>")});
    const auto orvane = Orvane::create(adapterConfig(folder));

    EXPECT_EQ(errorMessage([&] { orvane->detectLanguage("no/such.wav"); }), "Resource path does not exist no/such.wav");
    // Of 60 seconds only the first window counts: its script speaks English, the rest German.
    EXPECT_EQ(orvane->detectLangauge(windowSamples(60, 30)).language, "en");
    const DetectedLanguage german = orvane->detectLangauge(windowSamples(60, 0));
    EXPECT_EQ(german.language, "de");
    EXPECT_TRUE(german.langProbs.contains("de"));

    // A short file is read whole and filled up to the window.
    const fs::path wav = path("short.wav");
    writeWav(wav, windowSamples(10, 0), 16000);
    EXPECT_EQ(orvane->detectLanguage(wav.string()).language, "de");
}

namespace {

// An audio processor that counts the windows it cuts.
class CountingAudioProcessor : public AudioProcessor
{
public:
    std::optional<MLMultiArray> padOrTrim(const std::vector<float> &audioArray, std::int64_t startAt, std::int64_t toLength) override
    {
        ++windows;
        return AudioProcessor::padOrTrim(audioArray, startAt, toLength);
    }
    std::atomic<int> windows = 0;
};

} // namespace

TEST_F(OrvanePipelineTest, EnglishOnlyModelRefusesDetectionWithoutReadingAudio)
{
    const fs::path folder = path("english");
    writePipelineModel(folder, Width::englishOnly, {scriptB()});
    OrvaneConfig config = adapterConfig(folder);
    auto processor = std::make_shared<CountingAudioProcessor>();
    config.audioProcessor = processor;
    const auto orvane = Orvane::create(config);
    EXPECT_EQ(orvane->modelVariant(), ModelVariant::baseEn);
    EXPECT_EQ(errorMessage([&] { orvane->detectLangauge(windowSamples(5)); }), "Language detection not supported for this model");
    EXPECT_EQ(processor->windows, 0);
}

// The fixture's folder in the form Lumora's own programs run, which the
// tests that start the built program use, decodes its script.
TEST(ProgramSpeechModelTest, LumorasOwnProgramsDecodeTheScriptOfTheFixtureFolder)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const fs::path folder = fs::path(dir.path().toStdString()) / "model";
    OrvaneFixtureSize size = OrvaneFixtureSize::programTiny();
    size.vocabularySize = 51865;
    OrvaneFixture::writeProgramSpeechModelFolder(folder, size, scriptA(), FixtureTokenizerSize::realWidth);
    const auto orvane = Orvane::create(adapterConfig(folder));
    EXPECT_EQ(orvane->transcribeFirst(windowSamples(3))->text(), "Hello world. How are you?");
}

// The decoder's files changed after the whole model was weighed and before
// its load: files renamed over them are not read (the ones weighed load),
// and a weights file grown in place is refused as a folder that changed,
// to be looked at again, never loaded.
TEST_F(OrvanePipelineTest, WhatLoadsIsWhatWasWeighed)
{
    // A decoder of the english-only vocabulary, one logit narrower.
    const fs::path english = path("english");
    OrvaneFixtureSize size = OrvaneFixtureSize::tiny();
    size.vocabularySize = 51864;
    OrvaneFixture::writeTextDecoder(english / "TextDecoder.mlmodelc", size, {{1, 2}});
    struct Case
    {
        const char *name;
        std::function<void(const fs::path &decoder)> change;
        std::string outcome;
    };
    const Case cases[] = {
        {"the english decoder's files renamed over",
         [&](const fs::path &decoder) {
             for (const char *file : {ModelFolder::descriptionName, ModelFolder::weightsName}) {
                 fs::copy_file(english / "TextDecoder.mlmodelc" / file, decoder / (std::string(file) + ".new"));
                 fs::rename(decoder / (std::string(file) + ".new"), decoder / file);
             }
         },
         "loaded"},
        {"the weights grown in place",
         [](const fs::path &decoder) { std::ofstream(decoder / ModelFolder::weightsName, std::ios::app) << std::string(4096, 'x'); },
         "weights.safetensors changed after it was checked; it is checked again before it loads"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = modelCopy(std::string("changed-") + std::to_string(&c - cases), [](const fs::path &) {});
        const fs::path decoder = folder / "TextDecoder.mlmodelc";
        OrvaneConfig config = adapterConfig(folder);
        config.verbose = true;
        config.logLevel = Logging::LogLevel::debug;
        bool changed = false;
        // The first line after the weighing, before any model's load.
        Logging::shared().setLoggingCallback([&](const std::string &line) {
            if (line == "Loading feature extractor" && !changed) {
                changed = true;
                c.change(decoder);
            }
        });
        std::string outcome = "loaded";
        std::shared_ptr<Orvane> orvane;
        try {
            orvane = Orvane::create(config);
        } catch (const MLModelError &error) {
            outcome = error.kind() == MLModelError::Kind::unreachable ? error.what() : std::string("other kind: ") + error.what();
        }
        Logging::shared().setLoggingCallback(nullptr);
        EXPECT_TRUE(changed);
        EXPECT_THAT(outcome, testing::EndsWith(c.outcome));
        if (orvane) {
            // The multilingual decoder that was weighed, not the english one put in its place.
            EXPECT_EQ(orvane->textDecoder()->logitsSize(), 51865);
            EXPECT_EQ(orvane->transcribeFirst(windowSamples(3))->text(), "Hello world. How are you?");
        }
    }
}
