// The text decoder's own cost per token next to the model's: the converted
// base-sized random-weight model (the published layout, converted by the
// speech model converter, so that a step does the real decoder's arithmetic)
// decodes up to 100 greedy tokens over the encoding of a 30-second window
// through decodeText (with the timestamp rules, greedy sampling, the cache
// writes and a progress callback), and the bare forward time inside it is
// read from the runtime. Target: decodeText adds at most 5% to the
// prediction. Also the per-step cache write at the base width (E = 3072) and
// the prefill's three positions.
#include "ConvertedSpeechModel.h"
#include "Support/AudioSignal.h"

#include "Orvane/Core/Audio/AudioProcessor.h"
#include "Orvane/Core/AudioEncoder.h"
#include "Orvane/Core/DecodingInputs.h"
#include "Orvane/Core/FeatureExtractor.h"
#include "Orvane/Core/Text/GreedyTokenSampler.h"
#include "Orvane/Core/TextDecoder.h"
#include "Orvane/Core/TextDecoderContextPrefill.h"
#include "Orvane/Utilities/MLMultiArrayExtensions.h"
#include "Platform/Core/ProcessSettings.h"
#include "Platform/ML/MLModel.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

namespace {

constexpr int kMostTokens = 100;

double seconds(std::chrono::nanoseconds duration)
{
    return std::chrono::duration<double>(duration).count();
}

void BM_DecodeTextPerToken(benchmark::State &state)
{
    std::string why;
    const auto folder = ConvertedSpeechModel::modelFolder(&why);
    if (!folder) {
        state.SkipWithError(("no converted model (is python3-torch installed?): " + why).c_str());
        return;
    }
    ProcessSettings::configureHeap();
    const ConvertedSpeechModel::Loaded models = ConvertedSpeechModel::load(*folder);
    TextDecoder &decoder = *models.decoder;
    auto prefill = std::make_shared<TextDecoderContextPrefill>();
    prefill->loadModel(*folder / "TextDecoderContextPrefill.mlmodelc", MLComputeUnits::cpuOnly, PrewarmMode::keep);
    decoder.setPrefillData(prefill);

    AudioProcessor audio;
    const auto window = audio.padOrTrim(AudioSignal::voiceLikeWindow(), 0, 480'000);
    const auto features = models.mel->logMelSpectrogram(AudioProcessorOutputType(*window));
    const std::optional<AudioEncoderOutputType> encoderOutput = models.encoder->encodeFeatures(*features);
    if (!encoderOutput) {
        state.SkipWithError("the encoder gave no output");
        return;
    }

    DecodingOptions options = ConvertedSpeechModel::greedyTokens(kMostTokens);
    options.withoutTimestamps = false;
    const SpecialTokens &special = models.tokenizer->specialTokens();
    auto inputs = decoder.prefillDecoderInputs(decoder.prepareDecoderInputs({special.startOfTranscriptToken}), options);
    const auto prefilledIndex = static_cast<std::int64_t>(inputs->cacheLength().value(0));
    const TranscriptionCallback progress = [](const TranscriptionProgress &) { return std::optional<bool>(); };

    double decodeTime = 0, forwardTime = 0, tokens = 0;
    for (auto _ : state) {
        inputs->reset(prefilledIndex, 224);
        GreedyTokenSampler sampler(Float16(0.0f), special.endToken, options);
        const auto forwardBefore = MLModel::forwardTime();
        const auto start = std::chrono::steady_clock::now();
        const DecodingResult result = decoder.decodeText(*encoderOutput, *inputs, sampler, options, progress);
        decodeTime += seconds(std::chrono::steady_clock::now() - start);
        forwardTime += seconds(MLModel::forwardTime() - forwardBefore);
        tokens += double(result.timings->totalDecodingLoops);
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
