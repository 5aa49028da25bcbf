#include "DecoderTestSupport.h"

#include "Orvane/Core/DecodingInputs.h"
#include "Orvane/Core/Text/GreedyTokenSampler.h"
#include "Orvane/Utilities/WhisperError.h"
#include "Platform/ML/MLModel.h"
#include "Platform/ML/MLRuntime.h"
#include "Support/MLModelWriter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace {

const SpecialTokens &special()
{
    return fixtureTokenizer()->specialTokens();
}

std::shared_ptr<DecodingInputs> prefilled(TextDecoder &decoder, const std::optional<DecodingOptions> &options = DecodingOptions())
{
    auto inputs = decoder.prefillDecoderInputs(decoder.prepareDecoderInputs({special().startOfTranscriptToken}), options);
    return std::dynamic_pointer_cast<DecodingInputs>(inputs);
}

DecodingResult decode(ScriptedModels &models, DecodingInputs &inputs, const DecodingOptions &options = DecodingOptions(),
                      const TranscriptionCallback &callback = nullptr, float peak = 0.25f)
{
    GreedyTokenSampler sampler(Float16(0.0f), special().endToken, options);
    return models.decoder->decodeText(models.encoded(peak), inputs, sampler, options, callback);
}

// "<|en|>", "<|transcribe|>", "<|0.00|>" and then the words: what a real
// decoder predicts after each position of the prompt.
std::vector<std::int64_t> helloScript()
{
    return script({"<|en|>", "<|transcribe|>", "<|0.00|>", " Hello world.", "<|2.50|>", "<|endoftext|>"});
}

std::vector<double> row(const MLMultiArray &cache, std::int64_t e, std::int64_t from, std::int64_t to)
{
    std::vector<double> values;
    for (std::int64_t p = from; p < to; ++p)
        values.push_back(cache.value(e * cache.shape()[3] + p));
    return values;
}

} // namespace

TEST(TextDecoderTest, PromptFollowsTheModelsWidth)
{
    ScriptedModels multilingual({helloScript()});
    ScriptedModels englishOnly({helloScript()}, Width::englishOnly);
    const std::int64_t sot = special().startOfTranscriptToken;
    EXPECT_EQ(prefilled(*multilingual.decoder)->initialPrompt(),
              (std::vector<std::int64_t>{sot, tokenId("<|en|>"), tokenId("<|transcribe|>"), tokenId("<|0.00|>")}));
    EXPECT_EQ(prefilled(*englishOnly.decoder)->initialPrompt(), (std::vector<std::int64_t>{sot, tokenId("<|0.00|>")}));

    DecodingOptions translate;
    translate.language = "de";
    translate.task = DecodingTask::translate;
    translate.withoutTimestamps = true;
    EXPECT_EQ(prefilled(*multilingual.decoder, translate)->initialPrompt(),
              (std::vector<std::int64_t>{sot, tokenId("<|de|>"), tokenId("<|translate|>"), special().noTimestampsToken}));
    EXPECT_EQ(prefilled(*multilingual.decoder, std::nullopt)->initialPrompt(), std::vector<std::int64_t>{sot});
}

TEST(TextDecoderTest, PromptAndPrefixTokensKeepTheirPlainTailAndSkipTheCachePrefill)
{
    ScriptedModels models({helloScript()});
    DecodingOptions options;
    std::vector<std::int64_t> previous, prefix;
    for (std::int64_t i = 0; i < 200; ++i)
        previous.push_back(i % 10 == 0 ? special().endToken + 5 : 300 + i); // every tenth is special
    for (std::int64_t i = 0; i < 150; ++i)
        prefix.push_back(i % 10 == 0 ? special().timeTokenBegin : 600 + i);
    options.promptTokens = previous;
    options.prefixTokens = prefix;
    const auto inputs = prefilled(*models.decoder, options);

    std::vector<std::int64_t> expected{special().startOfPreviousToken};
    for (std::int64_t i = 89; i < 200; ++i) // the last 111
        if (i % 10 != 0)
            expected.push_back(300 + i);
    for (std::int64_t token : {special().startOfTranscriptToken, tokenId("<|en|>"), tokenId("<|transcribe|>"), tokenId("<|0.00|>")})
        expected.push_back(token);
    for (std::int64_t i = 38; i < 150; ++i) // the last 112
        if (i % 10 != 0)
            expected.push_back(600 + i);
    EXPECT_EQ(inputs->initialPrompt(), expected);
    EXPECT_EQ(inputs->cacheLength().value(0), 0) << "a previous-text prompt is decoded, not prefilled";
}

TEST(TextDecoderTest, PrefillFillsTheFirstPositionsAndEveryStepWritesItsOwn)
{
    ScriptedModels models({helloScript()});
    const auto inputs = prefilled(*models.decoder);
    const std::int64_t p = models.size.prefillLength;
    ASSERT_EQ(inputs->cacheLength().value(0), p);
    const std::int64_t language = tokenId("<|en|>");
    EXPECT_EQ(row(inputs->keyCache(), 2, 0, p), std::vector<double>(std::size_t(p), double(language / 256)));
    EXPECT_EQ(row(inputs->keyCache(), 3, 0, p), std::vector<double>(std::size_t(p), double(language % 256)));
    EXPECT_EQ(row(inputs->valueCache(), 3, 0, p), std::vector<double>(std::size_t(p), -double(language % 256)));
    EXPECT_EQ(row(inputs->keyCache(), 0, 0, p), std::vector<double>(std::size_t(p), 0.0)) << "task transcribe";
    for (std::int64_t i = 0; i < 8; ++i) {
        EXPECT_EQ(inputs->kvCacheUpdateMask().value(i), i == p ? 1 : 0) << i;
        EXPECT_EQ(inputs->decoderKeyPaddingMask().value(i), i <= p ? 0 : -10000) << i;
    }

    const DecodingResult result = decode(models, *inputs);
    const std::vector<std::int64_t> words = script({" Hello world."});
    std::vector<std::int64_t> expected = inputs->initialPrompt();
    expected.insert(expected.end(), words.begin(), words.end());
    expected.push_back(timeToken(2.5));
    expected.push_back(special().endToken);
    EXPECT_EQ(result.tokens, expected);
    EXPECT_EQ(result.text, fixtureTokenizer()->decode(expected));
    EXPECT_EQ(result.language, "en");
    EXPECT_FALSE(result.fallback);

    // Step at position q wrote [token / 256, token % 256, q] at q: the
    // script's token q (the one the step predicted), read back from the caches.
    const auto scripted = helloScript();
    const std::int64_t steps = std::int64_t(scripted.size()) - 1; // the end-of-text step is not cached
    for (std::int64_t q = p; q < steps; ++q) {
        const std::int64_t token = scripted[std::size_t(q)];
        EXPECT_EQ(row(inputs->keyCache(), 0, q, q + 1)[0], double(token / 256)) << q;
        EXPECT_EQ(row(inputs->keyCache(), 1, q, q + 1)[0], double(token % 256)) << q;
        EXPECT_EQ(row(inputs->keyCache(), 2, q, q + 1)[0], double(q)) << q;
        EXPECT_EQ(row(inputs->valueCache(), 2, q, q + 1)[0], -double(q)) << q;
        EXPECT_EQ(inputs->decoderKeyPaddingMask().value(q + 1), 0) << q;
    }
    EXPECT_EQ(inputs->kvCacheUpdateMask().value(steps), 1);
    EXPECT_EQ(inputs->kvCacheUpdateMask().value(steps - 1), 0);
    EXPECT_EQ(row(inputs->keyCache(), 2, 0, p), std::vector<double>(std::size_t(p), double(language / 256))) << "prefill kept";
}

TEST(TextDecoderTest, WithoutPrefillThePromptIsForcedStepByStep)
{
    for (Width width : {Width::multilingual, Width::englishOnly}) {
        ScriptedModels models({helloScript()}, width, Prefill::without);
        const auto inputs = prefilled(*models.decoder);
        EXPECT_EQ(inputs->cacheLength().value(0), 0);
        const DecodingResult result = decode(models, *inputs);
        EXPECT_EQ(result.tokens.front(), special().startOfTranscriptToken);
        EXPECT_EQ(result.tokens.back(), special().endToken);
        // Position 0 is cached too: the step on the start token.
        EXPECT_EQ(row(inputs->keyCache(), 2, 0, 2), (std::vector<double>{0, 1}));
    }
}

// The BLAS pool is the whole process's: a decoder step takes it down to its
// calling thread and leaves it as it found it, while the encoder's window
// before it used the whole pool.
TEST(TextDecoderTest, DecoderStepsRunTheirProductsOnOneThreadAndGiveThePoolBack)
{
    ScriptedModels models({helloScript()});
    const AudioEncoderOutputType encoded = models.encoded(0.25f);
    const int pool = MLModel::lastProductThreads();
    EXPECT_EQ(pool, MLRuntime::productThreads());
    if (std::thread::hardware_concurrency() >= 4 && !std::getenv("OPENBLAS_NUM_THREADS") && !std::getenv("OMP_NUM_THREADS")) {
        EXPECT_GT(pool, 1) << "the encoder's products had the pool";
    }

    const auto inputs = prefilled(*models.decoder);
    GreedyTokenSampler sampler(Float16(0.0f), special().endToken, DecodingOptions());
    const DecodingResult result = models.decoder->decodeText(encoded, *inputs, sampler, DecodingOptions(), nullptr);
    EXPECT_EQ(result.tokens.back(), special().endToken);
    EXPECT_EQ(MLModel::lastProductThreads(), 1);
    EXPECT_EQ(MLRuntime::productThreads(), pool);

    // A step that fails gives the pool back too.
    const MLMultiArray cut({2}, MLMultiArrayDataType::float16);
    EXPECT_THROW(models.decoder->predictLogits({inputs->inputIds(), inputs->cacheLength(), cut, cut, inputs->kvCacheUpdateMask(),
                                                cut, inputs->decoderKeyPaddingMask()}),
                 MLModelError);
    EXPECT_EQ(MLRuntime::productThreads(), pool);
}

TEST(TextDecoderTest, ANeverEndingScriptStopsAtTheTokenLimit)
{
    const std::vector<std::int64_t> endless = script({"<|en|>", "<|transcribe|>", "<|0.00|>", " the"});
    for (Prefill prefill : {Prefill::with, Prefill::without}) {
        ScriptedModels models({endless}, Width::multilingual, prefill);
        const auto inputs = prefilled(*models.decoder);
        const DecodingResult result = decode(models, *inputs);
        EXPECT_EQ(result.tokens.size(), 224u) << "223 working tokens and the closing end-of-text";
        EXPECT_EQ(result.tokens.back(), special().endToken);
        EXPECT_EQ(result.tokens[222], endless.back());

        DecodingOptions shorter;
        shorter.sampleLength = 20;
        const auto again = prefilled(*models.decoder);
        EXPECT_EQ(decode(models, *again, shorter).tokens.size(), 22u) << "the prompt, positions 3 to 19, end-of-text";
    }
}

TEST(TextDecoderTest, ACallbackStopsTheWindowButNeverDuringThePrompt)
{
    const std::vector<std::int64_t> endless = script({"<|en|>", "<|transcribe|>", "<|0.00|>", " the"});
    // Each report runs before the next step, so a stop takes effect at once.
    ScriptedModels models({endless, helloScript()}, Width::multilingual, Prefill::without, {},
                          [](std::function<void()> report) { report(); });

    // False at once: the window ends right after its first working token.
    const auto inputs = prefilled(*models.decoder);
    const DecodingResult stopped = decode(models, *inputs, DecodingOptions(), [](const TranscriptionProgress &) {
        return std::optional<bool>(false);
    });
    EXPECT_EQ(stopped.tokens.size(), inputs->initialPrompt().size() + 2) << "the prompt, one token, end-of-text";

    // False only while the reports show the bare prompt: nothing stops.
    const auto fresh = prefilled(*models.decoder);
    const DecodingResult whole = decode(models, *fresh, DecodingOptions(), [](const TranscriptionProgress &progress) {
        return std::optional<bool>(progress.tokens.size() > 4);
    }, 0.75f);
    EXPECT_EQ(whole.tokens.back(), special().endToken);
    EXPECT_EQ(whole.tokens.size(), fresh->initialPrompt().size() + script({" Hello world."}).size() + 2);
}

TEST(TextDecoderTest, ProgressTextLeavesOutSpecialTokensWhenAsked)
{
    ScriptedModels models({helloScript()});
    for (bool skip : {false, true}) {
        DecodingOptions options;
        options.skipSpecialTokens = skip;
        ProgressLog log;
        const auto inputs = prefilled(*models.decoder);
        const DecodingResult result = decode(models, *inputs, options, [&](const TranscriptionProgress &p) { return log.record(p); });
        const std::size_t steps = result.tokens.size() - inputs->initialPrompt().size() - 1;
        ASSERT_TRUE(log.waitFor(steps));
        const auto reports = log.snapshot();
        const auto last = std::max_element(reports.begin(), reports.end(),
                                           [](const auto &a, const auto &b) { return a.tokens.size() < b.tokens.size(); });
        EXPECT_EQ(last->text, skip ? " Hello world." : "<|startoftranscript|><|en|><|transcribe|><|0.00|> Hello world.<|2.50|>");
        EXPECT_EQ(last->windowId, 0);
        EXPECT_EQ(last->tokens.size(), steps + inputs->initialPrompt().size());
    }
}

TEST(TextDecoderTest, DetectionAnswersTheScriptsLanguageOrEnglish)
{
    // The fixture's language tokens cover the engine's table; a tokenizer
    // that also counts "<|nospeech|>" as one gives a code outside it.
    class ExtraLanguage : public WhisperTokenizerWrapper
    {
    public:
        ExtraLanguage() : WhisperTokenizerWrapper(*fixtureTokenizer())
        {
            m_languages = WhisperTokenizerWrapper::allLanguageTokens();
            m_languages.insert(specialTokens().noSpeechToken);
        }
        const std::set<std::int64_t> &allLanguageTokens() const override { return m_languages; }

    private:
        std::set<std::int64_t> m_languages;
    };

    ScriptedModels models({script({"<|de|>", "<|transcribe|>"}), script({"<|nospeech|>", "<|transcribe|>"})});
    models.decoder->setTokenizer(std::make_shared<ExtraLanguage>());
    DecoderLogCapture log;
    for (float peak : {0.25f, 0.75f}) {
        const auto inputs = prefilled(*models.decoder);
        GreedyTokenSampler sampler(Float16(0.0f), special().endToken, DecodingOptions());
        const DecodingResult result = models.decoder->detectLanguage(models.encoded(peak), *inputs, sampler, DecodingOptions(), Float16(0.0f));
        EXPECT_EQ(result.language, peak < 0.5f ? "de" : "en");
        EXPECT_EQ(result.languageProbs.count(peak < 0.5f ? "de" : "nospeech"), 1u);
        EXPECT_EQ(inputs->cacheLength().value(0), 0);
    }
    EXPECT_TRUE(log.contains("Detected language: de"));
    EXPECT_TRUE(log.contains("Detected language nospeech is not supported, defaulting to en"));
}

TEST(TextDecoderTest, ModelsWithoutCacheUpdatesAreRefused)
{
    QTemporaryDir dir;
    const std::filesystem::path folder = dir.path().toStdString();
    const OrvaneFixtureSize size = OrvaneFixtureSize::tiny();
    OrvaneFixture::writeTextDecoder(folder / "Good.mlmodelc", size, {{1, 2}});
    const MLModelDescription full = MLModel::load(folder / "Good.mlmodelc")->modelDescription();

    // Declares everything but answers logits only.
    MLModelWriter liar;
    liar.define("def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n"
                "    return {'logits': torch.zeros([1, 1, " + std::to_string(size.vocabularySize) + "], dtype=5)}\n");
    liar.setDescription(full);
    liar.saveCompiledModel(folder / "Liar.mlmodelc");
    MLModelDescription partial = full;
    partial.outputDescriptionsByName.erase("value_cache_updates");
    liar.setDescription(partial);
    liar.saveCompiledModel(folder / "Partial.mlmodelc");

    TextDecoder decoder;
    decoder.loadModel(folder / "Good.mlmodelc", MLComputeUnits::cpuOnly, PrewarmMode::keep);
    try {
        decoder.loadModel(folder / "Partial.mlmodelc", MLComputeUnits::cpuOnly, PrewarmMode::keep);
        ADD_FAILURE() << "loaded a decoder without value updates";
    } catch (const WhisperError &error) {
        EXPECT_EQ(error.kind(), WhisperError::Kind::modelsUnavailable);
    }
    EXPECT_TRUE(decoder.model()) << "the loaded model stays";

    decoder.loadModel(folder / "Liar.mlmodelc", MLComputeUnits::cpuOnly, PrewarmMode::keep);
    decoder.setTokenizer(fixtureTokenizer());
    const auto inputs = prefilled(decoder);
    MLMultiArray embeds({1, size.encoderWidth, 1, size.encoderFrames}, MLMultiArrayDataType::float16);
    GreedyTokenSampler sampler(Float16(0.0f), special().endToken, DecodingOptions());
    try {
        decoder.decodeText(AudioEncoderOutputType(embeds), *inputs, sampler, DecodingOptions(), nullptr);
        ADD_FAILURE() << "decoded without cache updates";
    } catch (const WhisperError &error) {
        EXPECT_EQ(error.kind(), WhisperError::Kind::decodingLogitsFailed);
        EXPECT_EQ(error.message(), "Invalid model output");
    }
}

TEST(TextDecoderTest, CacheWritesLandAtTheirPositionsAndMustFit)
{
    // One position (a step) and three (a prefill, split between threads at this width).
    for (const std::int64_t positions : {1, 3}) {
        constexpr std::int64_t e = 64, s = 10, at = 4;
        MLMultiArray keys({1, e, 1, s}, MLMultiArrayDataType::float16);
        MLMultiArray values({1, e, 1, s}, MLMultiArrayDataType::float16);
        MLMultiArray keyUpdate({1, e, 1, positions}, MLMultiArrayDataType::float16);
        MLMultiArray valueUpdate({1, e, 1, positions}, MLMultiArrayDataType::float16);
        for (std::int64_t i = 0; i < e * positions; ++i) {
            keyUpdate.setValue(i, double(i % 1000) + 1);
            valueUpdate.setValue(i, -double(i % 1000) - 1);
        }
        TextDecoding::updateKVCache(keys, keyUpdate, values, valueUpdate, at);
        for (std::int64_t row = 0; row < e; ++row)
            for (std::int64_t p = 0; p < s; ++p) {
                const bool written = p >= at && p < at + positions;
                const double expected = written ? double((row * positions + p - at) % 1000) + 1 : 0;
                ASSERT_EQ(keys.value(row * s + p), expected) << row << " " << p;
                ASSERT_EQ(values.value(row * s + p), -expected) << row << " " << p;
            }
        EXPECT_THROW(TextDecoding::updateKVCache(keys, keyUpdate, values, valueUpdate, s - positions + 1), WhisperError);
    }
}
