// The pipeline's own cost around the models: random-weight log-mel, encoder
// and decoder models of the base model's size (the decoder pulled towards a
// script) transcribe 5 minutes of samples through transcribe(audioArray:).
// Per 30-second window it reports the whole time, the model time (the bare
// forward calls the model layer counts) and the engine's overhead as a share
// of it, for quiet windows (prompt, one timestamp pair, end-of-text) and dense
// ones (about 100 tokens), with the decoder's time per token.
// Targets: overhead at most 5% of the model time; a quiet window within 0.5 s on 8 cores.
#include "OrvaneBenchModels.h"

#include "Orvane/Core/Orvane.h"
#include "Support/OrvaneFixture/FixtureTokenizer.h"
#include "Support/OrvaneFixture/OrvaneFixture.h"
#include "Platform/ML/MLModel.h"
#include "Platform/ProcessSettings.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <random>

namespace {

constexpr int kSeconds = 300;
constexpr int kWindows = kSeconds / 30;

using OrvaneBenchModels::baseSize;
using OrvaneBenchModels::script;

std::filesystem::path modelFolder(std::size_t textTokens)
{
    const std::filesystem::path folder =
        std::filesystem::path(LUMORA_BENCH_FIXTURE_DIR) / ("pipeline-" + std::to_string(textTokens));
    if (!std::filesystem::exists(folder / "tokenizer_config.json")) {
        const OrvaneFixtureSize size = baseSize();
        OrvaneFixture::writeMelSpectrogram(folder / "MelSpectrogram.mlmodelc", size);
        OrvaneFixture::writeAudioEncoder(folder / "AudioEncoder.mlmodelc", size);
        OrvaneFixture::writeRandomWeightTextDecoder(folder / "TextDecoder.mlmodelc", size, script(textTokens));
        OrvaneFixture::writeTextDecoderContextPrefill(folder / "TextDecoderContextPrefill.mlmodelc", size);
        FixtureTokenizer::write(folder, FixtureTokenizerSize::realWidth);
    }
    return folder;
}

double seconds(std::chrono::nanoseconds duration)
{
    return std::chrono::duration<double>(duration).count();
}

// The argument is the number of text tokens per window: 0 (quiet) or 100 (dense).
void BM_TranscribeFiveMinutes(benchmark::State &state)
{
    ProcessSettings::configureHeap();
    OrvaneConfig config;
    const std::filesystem::path folder = modelFolder(std::size_t(state.range(0)));
    config.modelFolder = folder.string();
    config.tokenizerFolder = folder;
    config.logLevel = Logging::LogLevel::error;
    const auto orvane = Orvane::create(config);

    std::vector<float> samples(std::size_t(kSeconds) * 16000);
    std::mt19937 engine(5);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    for (float &sample : samples)
        sample = noise(engine);

    double whole = 0, model = 0, loop = 0, tokens = 0;
    for (auto _ : state) {
        const auto forwardBefore = MLModel::forwardTime();
        const auto start = std::chrono::steady_clock::now();
        const TranscriptionResults results = orvane->transcribe(samples, std::nullopt, nullptr, nullptr);
        whole += seconds(std::chrono::steady_clock::now() - start);
        model += seconds(MLModel::forwardTime() - forwardBefore);
        const TranscriptionTimings timings = results.front()->timings();
        loop += timings.decodingLoop;
        tokens += timings.totalDecodingLoops;
        if (timings.totalDecodingWindows != kWindows)
            state.SkipWithError("the pipeline did not decode one window per 30 seconds");
    }
    const double runs = double(state.iterations()) * kWindows;
    state.counters["window_s"] = whole / runs;
    state.counters["model_per_window_s"] = model / runs;
    state.counters["overhead_share"] = (whole - model) / model;
    state.counters["tokens_per_window"] = tokens / runs;
    state.counters["decoder_per_token_s"] = loop / tokens;
}
BENCHMARK(BM_TranscribeFiveMinutes)->Arg(0)->Arg(100)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
