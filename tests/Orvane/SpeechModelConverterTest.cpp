// The speech model converter (scripts/convert-speech-model) on random-weight
// checkpoints in the published layout that tests/Support/speech_reference.py
// makes, checked against that script's plain PyTorch decode of the same
// checkpoint. The converter needs Debian's python3-torch; without it these
// tests skip and say how to install it.
#include "Orvane/Core/Audio/AudioProcessor.h"
#include "Orvane/Core/AudioEncoder.h"
#include "Orvane/Core/FeatureExtractor.h"
#include "Orvane/Core/Orvane.h"
#include "Orvane/Core/Text/LogitsFiltering.h"
#include "Orvane/Core/Text/SegmentSeeker.h"
#include "Orvane/Core/TextDecoder.h"
#include "Orvane/Core/TextDecoderContextPrefill.h"
#include "Orvane/Core/DecodingInputs.h"
#include "Orvane/Utilities/MLMultiArrayExtensions.h"
#include "Orvane/Core/TranscribeTask.h"
#include "Orvane/Utilities/ModelUtilities.h"
#include "Support/AudioSignal.h"
#include "Support/ConverterScripts.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>

namespace fs = std::filesystem;

namespace {

ToolRun convert(const QStringList &arguments, const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment(),
                std::chrono::milliseconds limit = std::chrono::minutes(10))
{
    return runConverter("convert-speech-model", arguments, environment, limit);
}

ToolRun reference(const QStringList &arguments)
{
    return runSupportScript("speech_reference.py", arguments);
}

#define REQUIRE_CONVERTER()                                                                                              \
    if (!pythonImports("torch, numpy"))                                                                                  \
    GTEST_SKIP() << "python3-torch is not installed: run scripts/convert-speech-model --setup"

// A random-weight checkpoint with tiny sizes and its small vocabulary, in `folder`.
void makeCheckpoint(const fs::path &folder)
{
    const ToolRun made = reference({"make", pathArgument(folder), "--size", "tiny"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
}

// The tiny checkpoint in `root`/checkpoint, converted into `root`/model.
void convertTinyCheckpoint(const fs::path &root)
{
    makeCheckpoint(root / "checkpoint");
    const ToolRun converted = convert({pathArgument(root / "checkpoint/model.pt"), pathArgument(root / "checkpoint/vocabulary.tiktoken"),
                                       "--output", pathArgument(root / "model")});
    ASSERT_EQ(converted.exitCode, 0) << converted.err;
}

// Keeps a copy of the logits of every decoding step and changes nothing.
class LogitsRecorder : public LogitsFiltering
{
public:
    MLMultiArray filterLogits(MLMultiArray logits, const std::vector<std::int64_t> &) const override
    {
        std::vector<float> row(static_cast<std::size_t>(logits.count()));
        for (std::int64_t i = 0; i < logits.count(); ++i)
            row[std::size_t(i)] = float(logits.value(i));
        std::lock_guard lock(m_lock);
        m_rows.push_back(std::move(row));
        return logits;
    }
    std::vector<std::vector<float>> rows() const
    {
        std::lock_guard lock(m_lock);
        return m_rows;
    }

private:
    mutable std::mutex m_lock;
    mutable std::vector<std::vector<float>> m_rows;
};

// The converted folder loaded the way the pipeline loads a model folder.
struct LoadedModel
{
    explicit LoadedModel(const fs::path &folder)
    {
        mel->loadModel(folder / "MelSpectrogram.mlmodelc", MLComputeUnits::cpuOnly, PrewarmMode::keep);
        encoder->loadModel(folder / "AudioEncoder.mlmodelc", MLComputeUnits::cpuOnly, PrewarmMode::keep);
        decoder->loadModel(folder / "TextDecoder.mlmodelc", MLComputeUnits::cpuOnly, PrewarmMode::keep);
        const std::int64_t logits = decoder->logitsSize().value();
        decoder->setIsModelMultilingual(logits != 51864);
        const ModelVariant variant = ModelUtilities::detectVariant(logits, encoder->embedSize().value());
        tokenizer = ModelUtilities::loadTokenizer(variant, ConfinedFolder(folder), logits);
        decoder->setTokenizer(tokenizer);
    }

    std::shared_ptr<FeatureExtractor> mel = std::make_shared<FeatureExtractor>();
    std::shared_ptr<AudioEncoder> encoder = std::make_shared<AudioEncoder>();
    std::shared_ptr<TextDecoder> decoder = std::make_shared<TextDecoder>();
    std::shared_ptr<WhisperTokenizer> tokenizer;
};

} // namespace

TEST(SpeechModelConverterTest, ConvertedModelDecodesAWindowLikeThePlainModel)
{
    REQUIRE_CONVERTER();
    TemporaryDirectory dir;
    const fs::path &root = dir.path();
    ASSERT_NO_FATAL_FAILURE(convertTinyCheckpoint(root));
    for (const char *name : {"MelSpectrogram", "AudioEncoder", "TextDecoder", "TextDecoderContextPrefill"})
        expectModelFolder(root / "model" / (std::string(name) + ".mlmodelc"), name);
    EXPECT_TRUE(fs::exists(root / "model/config.json"));

    const std::vector<float> samples = AudioSignal::voiceLikeWindow();
    std::ofstream(root / "window.f32", std::ios::binary).write(reinterpret_cast<const char *>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
    const ToolRun decoded = reference({"decode", pathArgument(root / "checkpoint/model.pt"), pathArgument(root / "window.f32"),
                                       pathArgument(root / "reference")});
    ASSERT_EQ(decoded.exitCode, 0) << decoded.err;
    const nlohmann::json expected = nlohmann::json::parse(std::ifstream(root / "reference.json"));
    const auto steps = expected.at("steps").get<std::size_t>();
    const auto vocabulary = expected.at("vocabulary").get<std::size_t>();
    std::vector<float> expectedLogits(steps * vocabulary);
    std::ifstream(root / "reference.logits", std::ios::binary).read(reinterpret_cast<char *>(expectedLogits.data()), std::streamsize(expectedLogits.size() * sizeof(float)));

    LoadedModel model(root / "model");
    auto recorder = std::make_shared<LogitsRecorder>();
    model.decoder->setLogitsFilters(std::vector<std::shared_ptr<LogitsFiltering>>{recorder});
    TranscribeTask task(TranscriptionTimings(), nullptr, std::make_shared<AudioProcessor>(), model.encoder, model.mel,
                        std::make_shared<SegmentSeeker>(), model.decoder, model.tokenizer);
    DecodingOptions options;
    options.withoutTimestamps = true;
    // The reference steps through the prompt over this window's audio; the
    // prefill's entries are made over a silent one (see the test below).
    options.usePrefillCache = false;
    options.temperatureFallbackCount = 0;
    options.compressionRatioThreshold.reset();
    options.logProbThreshold.reset();
    options.firstTokenLogProbThreshold.reset();
    options.noSpeechThreshold.reset();
    const TranscriptionResult result = task.run(samples, options);

    std::vector<std::int64_t> tokens;
    for (const TranscriptionSegment &segment : result.segments())
        tokens.insert(tokens.end(), segment.tokens.begin(), segment.tokens.end());
    const auto expectedTokens = expected.at("tokens").get<std::vector<std::int64_t>>();
    EXPECT_GT(expectedTokens.size(), expected.at("prompt").size() + 10) << "the reference should decode a real stretch of tokens";
    EXPECT_EQ(tokens, expectedTokens);

    const auto rows = recorder->rows();
    ASSERT_EQ(rows.size(), steps);
    double largest = 0;
    std::size_t worstStep = 0;
    for (std::size_t step = 0; step < steps; ++step) {
        ASSERT_EQ(rows[step].size(), vocabulary);
        for (std::size_t i = 0; i < vocabulary; ++i) {
            const double difference = std::abs(double(rows[step][i]) - double(expectedLogits[step * vocabulary + i]));
            if (difference > largest) {
                largest = difference;
                worstStep = step;
            }
        }
    }
    EXPECT_LE(largest, 1e-4) << "at step " << worstStep;
}

// The pipeline tells a model's size from the encoder's declared width and the
// decoder's vocabulary width; a converted model must read as what it is.
TEST(SpeechModelConverterTest, ConvertedModelReadsAsItsVariant)
{
    REQUIRE_CONVERTER();
    const struct
    {
        const char *size;
        ModelVariant variant;
        std::int64_t endToken;
    } cases[] = {
        {"width384.en", ModelVariant::tinyEn, 50256},
        {"width384", ModelVariant::tiny, 50257},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.size);
        TemporaryDirectory dir;
        const fs::path &root = dir.path();
        const ToolRun made = reference({"make", pathArgument(root / "checkpoint"), "--size", test.size});
        ASSERT_EQ(made.exitCode, 0) << made.err;
        const ToolRun converted = convert({pathArgument(root / "checkpoint/model.pt"), pathArgument(root / "checkpoint/vocabulary.tiktoken"),
                                           "--output", pathArgument(root / "model")});
        ASSERT_EQ(converted.exitCode, 0) << converted.err;

        OrvaneConfig config;
        config.modelFolder = ModelFolder::open(root / "model");
        config.verbose = false;
        const auto orvane = Orvane::create(config);
        ASSERT_EQ(orvane->modelState(), ModelState::loaded);
        const auto encoder = std::dynamic_pointer_cast<AudioEncoder>(orvane->audioEncoder());
        ASSERT_TRUE(encoder);
        EXPECT_EQ(encoder->embedSize(), 384);
        EXPECT_EQ(encoder->sequenceLength(), 1500);
        EXPECT_EQ(orvane->textDecoder()->embedSize(), 384);
        EXPECT_EQ(orvane->textDecoder()->windowSize(), 1500);
        EXPECT_EQ(orvane->modelVariant(), test.variant) << description(orvane->modelVariant());
        EXPECT_TRUE(orvane->textDecoder()->prefillData()) << "a converted folder is complete: it has the prefill model";
        ASSERT_TRUE(orvane->tokenizer());
        EXPECT_EQ(orvane->tokenizer()->specialTokens().endToken, test.endToken);
    }
}

// The prefill holds the decoder's own cache entries of the forced prompt's
// first tokens (start of transcript, language, task) over a silent window,
// for each task, so decoding from the prefilled index sees what stepping
// through the prompt would have written.
TEST(SpeechModelConverterTest, PrefillHoldsTheDecodersOwnEntriesOfThePrompt)
{
    REQUIRE_CONVERTER();
    TemporaryDirectory dir;
    const fs::path &root = dir.path();
    ASSERT_NO_FATAL_FAILURE(convertTinyCheckpoint(root));
    LoadedModel model(root / "model");
    auto prefillModel = std::make_shared<TextDecoderContextPrefill>();
    prefillModel->loadModel(root / "model/TextDecoderContextPrefill.mlmodelc", MLComputeUnits::cpuOnly, PrewarmMode::keep);
    model.decoder->setPrefillData(prefillModel);

    MLMultiArray silence({480'000}, MLMultiArrayDataType::float32);
    for (std::int64_t i = 0; i < silence.count(); ++i)
        silence.setValue(i, 0.0);
    const auto mel = model.mel->logMelSpectrogram(silence);
    ASSERT_TRUE(mel && mel->multiArray());
    const auto encoded = model.encoder->encodeFeatures(*mel->multiArray());
    ASSERT_TRUE(encoded);

    const SpecialTokens special = model.tokenizer->specialTokens();
    for (const auto &[task, taskToken] : {std::pair{0, special.transcribeToken}, std::pair{1, special.translateToken}}) {
        SCOPED_TRACE(task);
        const std::vector<std::int64_t> prompt{special.startOfTranscriptToken, special.englishToken, taskToken};
        const auto prepared = model.decoder->prepareDecoderInputs(prompt);
        auto &inputs = dynamic_cast<DecodingInputs &>(*prepared);
        for (std::int64_t position = 0; position < 3; ++position) {
            MLMultiArray(inputs.inputIds()).setValue(0, double(prompt[std::size_t(position)]));
            MLMultiArray(inputs.cacheLength()).setValue(0, double(position));
            const auto step = model.decoder->predictLogits({inputs.inputIds(), inputs.cacheLength(), inputs.keyCache(), inputs.valueCache(),
                                                            inputs.kvCacheUpdateMask(), *encoded, inputs.decoderKeyPaddingMask()});
            ASSERT_TRUE(step && step->cache && step->cache->keyCache && step->cache->valueCache);
            TextDecoding::updateKVCache(inputs.keyCache(), *step->cache->keyCache, inputs.valueCache(), *step->cache->valueCache, position);
            inputs.decoderKeyPaddingMask().setValue(position + 1, 0);
        }
        const auto prefilled = model.decoder->prefillKVCache(MLMultiArrayExtensions::from({task}), MLMultiArrayExtensions::from({special.englishToken}));
        ASSERT_TRUE(prefilled && prefilled->keyCache && prefilled->valueCache);
        const std::int64_t rows = inputs.keyCache().shape()[1], positions = inputs.keyCache().shape()[3];
        ASSERT_EQ(prefilled->keyCache->shape(), (std::vector<std::int64_t>{1, rows, 1, 3}));
        double largest = 0;
        for (std::int64_t row = 0; row < rows; ++row)
            for (std::int64_t position = 0; position < 3; ++position) {
                largest = std::max(largest, std::abs(prefilled->keyCache->value(row * 3 + position) - inputs.keyCache().value(row * positions + position)));
                largest = std::max(largest, std::abs(prefilled->valueCache->value(row * 3 + position) - inputs.valueCache().value(row * positions + position)));
            }
        EXPECT_LE(largest, 1e-2); // a few half-precision steps; another entry differs by far more
    }
}

// The converted log-mel front end gives what an independent computation of
// the published recipe (in the trained model's fixture script) gives.
TEST(SpeechModelConverterTest, LogMelSpectrogramFollowsThePublishedRecipe)
{
    REQUIRE_CONVERTER();
    TemporaryDirectory dir;
    const fs::path &root = dir.path();
    ASSERT_NO_FATAL_FAILURE(convertTinyCheckpoint(root));
    std::vector<float> samples = AudioSignal::voiceLikeWindow();
    std::fill(samples.begin(), samples.begin() + 100'000, 0.0f); // silence, then the voice
    std::ofstream(root / "audio.f32", std::ios::binary).write(reinterpret_cast<const char *>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
    const ToolRun computed = runSupportScript("trained_speech_model.py",
                                              {"--log-mel", pathArgument(root / "audio.f32"), pathArgument(root / "expected.f32")});
    ASSERT_EQ(computed.exitCode, 0) << computed.err;
    std::vector<float> expected(80 * 3000);
    std::ifstream(root / "expected.f32", std::ios::binary).read(reinterpret_cast<char *>(expected.data()), std::streamsize(expected.size() * sizeof(float)));

    LoadedModel model(root / "model");
    MLMultiArray audio({480'000}, MLMultiArrayDataType::float32);
    for (std::size_t i = 0; i < samples.size(); ++i)
        audio.setValue(std::int64_t(i), samples[i]);
    const auto features = model.mel->logMelSpectrogram(audio);
    ASSERT_TRUE(features && features->multiArray());
    const MLMultiArray &mel = *features->multiArray();
    ASSERT_EQ(mel.shape(), (std::vector<std::int64_t>{1, 80, 1, 3000}));
    double largest = 0;
    for (std::int64_t i = 0; i < mel.count(); ++i)
        largest = std::max(largest, std::abs(mel.value(i) - double(expected[std::size_t(i)])));
    EXPECT_LE(largest, 1e-3);
}

TEST(SpeechModelConverterTest, TokenizerUsesTheVocabularysOwnIdsAndControlTokens)
{
    REQUIRE_CONVERTER();
    TemporaryDirectory dir;
    const fs::path &root = dir.path();
    ASSERT_NO_FATAL_FAILURE(convertTinyCheckpoint(root));

    const std::vector<std::string> texts = {"the meeting recording", " Hello, world! It's 2024.", "quick brown fox's budget review\n\nteam  plan",
                                            "tomorrow's launch: forty-seven questions?", ""};
    QStringList arguments{"encode", pathArgument(root / "checkpoint/vocabulary.tiktoken")};
    for (const std::string &text : texts)
        arguments << QString::fromStdString(text);
    const ToolRun encoded = reference(arguments);
    ASSERT_EQ(encoded.exitCode, 0) << encoded.err;
    const auto expected = nlohmann::json::parse(encoded.out).get<std::vector<std::vector<std::int64_t>>>();

    LoadedModel model(root / "model");
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(model.tokenizer->encode(texts[i]), expected[i]) << texts[i];
        EXPECT_EQ(model.tokenizer->decode(expected[i]), texts[i]);
    }

    // The control tokens follow the vocabulary in their published order.
    std::int64_t ranks = 0;
    std::ifstream lines(root / "checkpoint/vocabulary.tiktoken");
    for (std::string line; std::getline(lines, line);)
        ranks += !line.empty();
    const SpecialTokens special = model.tokenizer->specialTokens();
    const std::pair<std::int64_t, std::int64_t> ids[] = {
        {special.endToken, ranks},
        {special.startOfTranscriptToken, ranks + 1},
        {special.englishToken, ranks + 2},
        {special.translateToken, ranks + 101},
        {special.transcribeToken, ranks + 102},
        {special.startOfPreviousToken, ranks + 104},
        {special.noSpeechToken, ranks + 105},
        {special.noTimestampsToken, ranks + 106},
        {special.timeTokenBegin, ranks + 107},
    };
    for (const auto &[actual, wanted] : ids)
        EXPECT_EQ(actual, wanted);
    EXPECT_EQ(model.tokenizer->convertTokenToId("<|30.00|>"), ranks + 107 + 1500);
    EXPECT_EQ(model.tokenizer->allLanguageTokens().size(), 99u);
    EXPECT_EQ(model.decoder->logitsSize(), ranks + 1608);
}

TEST(SpeechModelConverterTest, BadInputIsRefusedWithAClearErrorAndWritesNothing)
{
    REQUIRE_CONVERTER();
    TemporaryDirectory dir;
    const fs::path &root = dir.path();
    makeCheckpoint(root / "checkpoint");
    const fs::path checkpoint = root / "checkpoint/model.pt", vocabulary = root / "checkpoint/vocabulary.tiktoken";

    // Damaged copies of the checkpoint and the vocabulary.
    const std::string damage =
        "import sys, torch\n"
        "c = torch.load(sys.argv[1], weights_only=True)\n"
        "s = c['model_state_dict']\n"
        "torch.save({'weights': s}, sys.argv[2] + '/no-dims.pt')\n"
        "s['decoder.blocks.0.attn.key.bias'] = s['decoder.blocks.0.attn.query.bias']\n"
        "torch.save(c, sys.argv[2] + '/extra-weight.pt')\n"
        "del s['decoder.blocks.0.attn.key.bias']\n"
        "s['decoder.blocks.1.attn.out.weight'] = s['decoder.blocks.0.attn.out.weight']\n"
        "torch.save(c, sys.argv[2] + '/shared-weight.pt')\n"
        "s['decoder.blocks.1.attn.out.weight'] = s['decoder.blocks.0.attn.out.weight'].clone()\n"
        "s['encoder.ln_post.bias'][3] = float('nan')\n"
        "torch.save(c, sys.argv[2] + '/not-a-number.pt')\n"
        "s['encoder.ln_post.bias'][3] = float('-inf')\n"
        "torch.save(c, sys.argv[2] + '/infinite.pt')\n"
        "lines = open(sys.argv[3]).read().splitlines()\n"
        "open(sys.argv[2] + '/short.tiktoken', 'w').write('\\n'.join(lines[:-3]) + '\\n')\n"
        "open(sys.argv[2] + '/not-a-checkpoint.pt', 'w').write('print(1)\\n')\n";
    const ToolRun damaged = runTool(systemPython, {"-c", QString::fromStdString(damage), pathArgument(checkpoint), pathArgument(root),
                                                   pathArgument(vocabulary)});
    ASSERT_EQ(damaged.exitCode, 0) << damaged.err;

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("LUMORA_DATA_DIR", pathArgument(root / "data"));
    const struct
    {
        fs::path checkpoint;
        fs::path vocabulary;
        bool toCatalogue;
        std::string message;
    } cases[] = {
        {root / "no-dims.pt", vocabulary, false, "unknown checkpoint layout: expected a dictionary with \"dims\" and \"model_state_dict\""},
        {root / "extra-weight.pt", vocabulary, false, "unknown checkpoint layout: unknown decoder.blocks.0.attn.key.bias"},
        {root / "shared-weight.pt", vocabulary, false, "decoder.blocks.1.attn.out.weight is the same tensor as another weight"},
        {root / "not-a-number.pt", vocabulary, false, "the checkpoint is damaged: encoder.ln_post.bias holds values that are not finite"},
        {root / "infinite.pt", vocabulary, false, "the checkpoint is damaged: encoder.ln_post.bias holds values that are not finite"},
        {root / "not-a-checkpoint.pt", vocabulary, false, "cannot be read as a checkpoint"},
        {root / "missing.pt", vocabulary, false, "no checkpoint file at"},
        {checkpoint, root / "short.tiktoken", false, "the vocabulary has the wrong size"},
        {checkpoint, vocabulary, true, "the checkpoint's sizes match no model of the catalogue"},
    };
    for (const auto &bad : cases) {
        QStringList arguments{pathArgument(bad.checkpoint), pathArgument(bad.vocabulary)};
        if (!bad.toCatalogue)
            arguments << "--output" << pathArgument(root / "model");
        const ToolRun converted = convert(arguments, environment);
        EXPECT_EQ(converted.exitCode, 1) << bad.message;
        EXPECT_NE(converted.err.find(bad.message), std::string::npos) << converted.err;
        EXPECT_EQ(converted.err.find("Traceback"), std::string::npos) << converted.err;
        EXPECT_FALSE(fs::exists(root / "model")) << bad.message;
        EXPECT_FALSE(fs::exists(root / "data/Models/Whisper")) << bad.message;
    }

    // Refused before the runtime is imported, so at once: an input that is not
    // there or is no file, and a folder that is there without --replace.
    fs::create_directories(root / "kept");
    std::ofstream(root / "kept/keep") << "mine";
    const QProcessEnvironment noRuntime = withoutRuntime(root / "no-runtime", environment);
    const QString model = pathArgument(root / "model");
    const struct
    {
        QStringList arguments;
        std::string message;
    } early[] = {
        {{pathArgument(root / "missing.pt"), pathArgument(vocabulary), "--output", model},
         "convert-speech-model: no checkpoint file at " + (root / "missing.pt").string()},
        {{pathArgument(checkpoint), pathArgument(root / "missing.tiktoken"), "--output", model},
         "convert-speech-model: no vocabulary file at " + (root / "missing.tiktoken").string()},
        {{pathArgument(root / "checkpoint"), pathArgument(vocabulary), "--output", model},
         "convert-speech-model: the checkpoint " + (root / "checkpoint").string() + " is not a file"},
        {{pathArgument(checkpoint), pathArgument(vocabulary), "--output", pathArgument(root / "kept")},
         "convert-speech-model: " + (root / "kept").string() + " already exists; remove it or pass --replace"},
    };
    for (const auto &refused : early) {
        SCOPED_TRACE(refused.message);
        const ToolRun converted = convert(refused.arguments, noRuntime);
        EXPECT_EQ(converted.exitCode, 1);
        EXPECT_EQ(converted.err, refused.message + "\n");
        EXPECT_EQ(fileContents(root / "kept/keep"), "mine");
        EXPECT_FALSE(fs::exists(root / "model"));
        EXPECT_FALSE(fs::exists(root / "data/Models/Whisper"));
    }

    // An existing folder is kept unless replacing is asked for.
    fs::create_directories(root / "model");
    std::ofstream(root / "model/keep") << "mine";
    const ToolRun refused = convert({pathArgument(checkpoint), pathArgument(vocabulary), "--output", pathArgument(root / "model")});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("already exists"), std::string::npos) << refused.err;
    EXPECT_TRUE(fs::exists(root / "model/keep"));
    const ToolRun replaced = convert({pathArgument(checkpoint), pathArgument(vocabulary), "--output", pathArgument(root / "model"), "--replace"});
    EXPECT_EQ(replaced.exitCode, 0) << replaced.err;
    EXPECT_FALSE(fs::exists(root / "model/keep"));
    EXPECT_TRUE(fs::exists(root / "model/config.json"));
    std::size_t leftovers = 0;
    for (const auto &entry : fs::directory_iterator(root))
        leftovers += entry.path().filename().string().find(".partial-") != std::string::npos
                     || entry.path().filename().string().find(".old-") != std::string::npos;
    EXPECT_EQ(leftovers, 0u);
}

// A checkpoint in the runtime's older single-file format is read like the zip
// one: it converts into the same models.
TEST(SpeechModelConverterTest, OlderSingleFileCheckpointConvertsLikeTheZipOne)
{
    REQUIRE_CONVERTER();
    TemporaryDirectory dir;
    const fs::path &root = dir.path();
    ASSERT_NO_FATAL_FAILURE(convertTinyCheckpoint(root));
    const QString resave = "import sys, torch\n"
                           "torch.save(torch.load(sys.argv[1]), sys.argv[2], _use_new_zipfile_serialization=False)\n";
    const ToolRun resaved = runTool(systemPython, {"-c", resave, pathArgument(root / "checkpoint/model.pt"), pathArgument(root / "older.pt")});
    ASSERT_EQ(resaved.exitCode, 0) << resaved.err;
    const ToolRun converted = convert({pathArgument(root / "older.pt"), pathArgument(root / "checkpoint/vocabulary.tiktoken"), "--output",
                                       pathArgument(root / "older-model")});
    ASSERT_EQ(converted.exitCode, 0) << converted.err;
    for (const char *name : {"MelSpectrogram", "AudioEncoder", "TextDecoder", "TextDecoderContextPrefill"}) {
        for (const char *file : {"description.json", "weights.safetensors"}) {
            const fs::path relative = fs::path(std::string(name) + ".mlmodelc") / file;
            const std::string written = fileContents(root / "model" / relative);
            EXPECT_FALSE(written.empty()) << relative;
            EXPECT_TRUE(written == fileContents(root / "older-model" / relative)) << relative;
        }
    }
}

TEST(SpeechModelConverterTest, HostileCheckpointsAreRefusedWithoutRunningTheirCode)
{
    REQUIRE_CONVERTER();
    TemporaryDirectory dir;
    const fs::path &root = dir.path();
    ASSERT_NO_FATAL_FAILURE(makeCheckpoint(root / "checkpoint"));
    expectHostileCheckpointsRefused(root / "hostile", [&](const fs::path &checkpoint, std::chrono::milliseconds limit) {
        const ToolRun converted = convert({pathArgument(checkpoint), pathArgument(root / "checkpoint/vocabulary.tiktoken"), "--output",
                                           pathArgument(root / "model")},
                                          QProcessEnvironment::systemEnvironment(), limit);
        EXPECT_FALSE(fs::exists(root / "model"));
        return converted;
    });
}

// Started through a python3 that cannot import the runtime (another one first
// on PATH), each converter names that interpreter and, when Debian's packages
// are there, says Debian's Python has them rather than sending the user to a
// set-up that has nothing left to do; its command carries the scripts folder.
TEST(SpeechModelConverterTest, WithoutTheRuntimeTheConvertersNameThePythonThatRanThem)
{
    TemporaryDirectory dir;
    const fs::path &root = dir.path();
    const fs::path python = root / "bin/python3";
    fs::create_directories(python.parent_path());
    fs::create_symlink(systemPython, python);
    std::ofstream(root / "input.pt") << "not read";
    const QProcessEnvironment noRuntime = withoutRuntime(root / "no-runtime");
    const struct
    {
        const char *script;
        const char *modules; // what the converter imports from Debian's packages
        QStringList arguments;
    } converters[] = {
        {"convert-speech-model", "torch, numpy", {pathArgument(root / "input.pt"), pathArgument(root / "input.pt"), "--output", pathArgument(root / "model")}},
        {"convert-speaker-models", "torch", {pathArgument(root / "input.pt"), pathArgument(root / "input.pt"), "--output", pathArgument(root / "models")}},
    };
    for (const auto &converter : converters) {
        SCOPED_TRACE(converter.script);
        const std::string script = fs::canonical(sourceDir() / "scripts" / converter.script).string();
        const ToolRun run = runTool(pathArgument(python), QStringList{QString::fromStdString(script)} + converter.arguments, noRuntime);
        EXPECT_EQ(run.exitCode, 1);
        if (pythonImports(converter.modules)) {
            EXPECT_EQ(run.err.find("--setup"), std::string::npos) << run.err;
            EXPECT_NE(run.err.find("the Python that ran it, " + python.string() + ", cannot import torch"), std::string::npos) << run.err;
            EXPECT_NE(run.err.find("Debian's /usr/bin/python3 has it"), std::string::npos) << run.err;
            EXPECT_NE(run.err.find("run " + script + " as it is"), std::string::npos) << run.err;
        } else {
            EXPECT_NE(run.err.find("not installed; run " + script + " --setup first"), std::string::npos) << run.err;
        }
        EXPECT_EQ(run.err.find("Traceback"), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(root / "model") || fs::exists(root / "models"));

        // Debian's own Python started with -S (a wrapper's habit) sees none of
        // Debian's packages: that flag is what to drop.
        if (pythonImports(converter.modules)) {
            const ToolRun bare = runTool(pathArgument(systemPython),
                                         QStringList{"-S", QString::fromStdString(script)} + converter.arguments,
                                         QProcessEnvironment::systemEnvironment());
            EXPECT_EQ(bare.exitCode, 1);
            EXPECT_NE(bare.err.find("was started with -S"), std::string::npos) << bare.err;
            EXPECT_EQ(bare.err.find("Debian's /usr/bin/python3 has it"), std::string::npos) << bare.err;
            EXPECT_NE(bare.err.find("run " + script + " as it is"), std::string::npos) << bare.err;
            EXPECT_EQ(bare.err.find("Traceback"), std::string::npos) << bare.err;
        }
    }
}
