// The text decoder's own cost per token next to the model's: a base-sized
// random-weight decoder follows a 100-token script through decodeText (with
// the timestamp rules, greedy sampling, the cache writes and a progress
// callback), and the bare forward time inside it is read from the runtime.
// Target: decodeText adds at most 5% to the prediction. Also the per-step
// cache write at the base width (E = 3072) and the prefill's three positions.
#include "Orvane/Core/DecodingInputs.h"
#include "Orvane/Core/Text/BPETokenizer.h"
#include "Orvane/Core/Text/GreedyTokenSampler.h"
#include "Orvane/Core/Text/WhisperTokenizerWrapper.h"
#include "Orvane/Core/TextDecoder.h"
#include "Orvane/Core/TextDecoderContextPrefill.h"
#include "Support/OrvaneFixture/FixtureTokenizer.h"
#include "Support/OrvaneFixture/OrvaneFixture.h"
#include "Orvane/Utilities/MLMultiArrayExtensions.h"
#include "Platform/ProcessSettings.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

namespace {

constexpr std::size_t kScriptTokens = 100;

OrvaneFixtureSize baseSize()
{
    OrvaneFixtureSize size = OrvaneFixtureSize::base();
    size.vocabularySize = 51865;
    return size;
}

std::shared_ptr<const WhisperTokenizer> tokenizer()
{
    const auto folder = FixtureTokenizer::cached(LUMORA_BENCH_FIXTURE_DIR, FixtureTokenizerSize::realWidth);
    std::ifstream file(folder / "tokenizer.json");
    return std::make_shared<WhisperTokenizerWrapper>(
        BPETokenizer::create(FixtureTokenizer::tokenizerConfig(), nlohmann::json::parse(file)), folder);
}

// Three positions the prefill covers, 100 text tokens, end-of-text.
std::vector<std::int64_t> script()
{
    std::vector<std::int64_t> tokens{50259, 50359, 50364};
    for (std::size_t i = 0; i < kScriptTokens; ++i)
        tokens.push_back(std::int64_t(1000 + (i * 37) % 5000));
    tokens.push_back(50257);
    return tokens;
}

std::filesystem::path decoderFolder()
{
    const std::filesystem::path folder = std::filesystem::path(LUMORA_BENCH_FIXTURE_DIR) / "base-decoder";
    if (!std::filesystem::exists(folder / "TextDecoderContextPrefill.mlmodelc" / "model.pt")) {
        OrvaneFixture::writeRandomWeightTextDecoder(folder / "TextDecoder.mlmodelc", baseSize(), script());
        OrvaneFixture::writeTextDecoderContextPrefill(folder / "TextDecoderContextPrefill.mlmodelc", baseSize());
    }
    return folder;
}

double seconds(std::chrono::nanoseconds duration)
{
    return std::chrono::duration<double>(duration).count();
}

void BM_DecodeTextPerToken(benchmark::State &state)
{
    ProcessSettings::configureHeap();
    const OrvaneFixtureSize size = baseSize();
    const auto folder = decoderFolder();
    TextDecoder decoder;
    decoder.loadModel(folder / "TextDecoder.mlmodelc", MLComputeUnits::cpuOnly, PrewarmMode::keep);
    auto prefill = std::make_shared<TextDecoderContextPrefill>();
    prefill->loadModel(folder / "TextDecoderContextPrefill.mlmodelc", MLComputeUnits::cpuOnly, PrewarmMode::keep);
    decoder.setPrefillData(prefill);
    decoder.setTokenizer(tokenizer());
    decoder.setIsModelMultilingual(true);

    MLMultiArray embeds({1, size.encoderWidth, 1, size.encoderFrames}, MLMultiArrayDataType::float16);
    std::mt19937 engine(3);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (std::int64_t i = 0; i < embeds.count(); ++i)
        embeds.data<Float16>()[i] = Float16(normal(engine));
    const AudioEncoderOutputType encoderOutput(embeds);

    const DecodingOptions options;
    auto inputs = decoder.prefillDecoderInputs(decoder.prepareDecoderInputs({50258}), options);
    const auto prefilledIndex = static_cast<std::int64_t>(inputs->cacheLength().value(0));
    const TranscriptionCallback progress = [](const TranscriptionProgress &) { return std::optional<bool>(); };

    double decodeTime = 0, forwardTime = 0, tokens = 0;
    for (auto _ : state) {
        inputs->reset(prefilledIndex, 224);
        GreedyTokenSampler sampler(Float16(0.0f), 50257, options);
        const auto forwardBefore = MLModel::forwardTime();
        const auto start = std::chrono::steady_clock::now();
        const DecodingResult result = decoder.decodeText(encoderOutput, *inputs, sampler, options, progress);
        decodeTime += seconds(std::chrono::steady_clock::now() - start);
        forwardTime += seconds(MLModel::forwardTime() - forwardBefore);
        tokens += double(result.timings->totalDecodingLoops);
        if (result.tokens.size() != 4 + kScriptTokens + 1)
            state.SkipWithError("the decoder left its script");
    }
    state.counters["tokens_per_window"] = tokens / double(state.iterations());
    state.counters["decodeText_per_token_s"] = decodeTime / tokens;
    state.counters["prediction_per_token_s"] = forwardTime / tokens;
    state.counters["overhead_share"] = (decodeTime - forwardTime) / forwardTime;
}
BENCHMARK(BM_DecodeTextPerToken)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The argument is the number of positions written: 1 per step, 3 for the prefill.
void BM_UpdateKVCache(benchmark::State &state)
{
    constexpr std::int64_t embedDim = 3072, contextLength = 224;
    const std::int64_t positions = state.range(0);
    using MLMultiArrayExtensions::make;
    MLMultiArray keys = make({1, embedDim, 1, contextLength}, MLMultiArrayDataType::float16, Float16(0.0f));
    MLMultiArray values = make({1, embedDim, 1, contextLength}, MLMultiArrayDataType::float16, Float16(0.0f));
    const MLMultiArray keyUpdate = make({1, embedDim, 1, positions}, MLMultiArrayDataType::float16, Float16(1.0f));
    const MLMultiArray valueUpdate = make({1, embedDim, 1, positions}, MLMultiArrayDataType::float16, Float16(-1.0f));
    std::int64_t at = 0;
    for (auto _ : state) {
        TextDecoding::updateKVCache(keys, keyUpdate, values, valueUpdate, at);
        at = (at + 1) % (contextLength - positions);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_UpdateKVCache)->Arg(1)->Arg(3)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
