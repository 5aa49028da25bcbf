// The pipeline's own cost around the models: the converted base-sized
// random-weight model (the published layout, converted by the speech model
// converter, so that every forward call does the real model's arithmetic)
// transcribes 5 minutes of samples through transcribe(audioArray:). Per
// 30-second window it reports the whole time, the model time (the bare
// forward calls the model layer counts) and the engine's overhead as a share
// of it, for quiet windows (at most 3 tokens) and dense ones (up to 100
// greedy tokens), with the decoder's time per token.
// Targets: overhead at most 5% of the model time; a quiet window within 0.5 s on 8 cores.
#include "ConvertedSpeechModel.h"

#include "Orvane/Core/Orvane.h"
#include "Platform/Core/ProcessSettings.h"
#include "Platform/ML/MLModel.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <random>

namespace {

constexpr int kSeconds = 300;
constexpr int kWindows = kSeconds / 30;

double seconds(std::chrono::nanoseconds duration)
{
    return std::chrono::duration<double>(duration).count();
}

// The argument is the most text tokens per window: 3 (quiet) or 100 (dense).
void BM_TranscribeFiveMinutes(benchmark::State &state)
{
    std::string why;
    const auto folder = ConvertedSpeechModel::modelFolder(&why);
    if (!folder) {
        state.SkipWithError(("no converted model (is python3-torch installed?): " + why).c_str());
        return;
    }
    ProcessSettings::configureHeap();
    OrvaneConfig config;
    config.modelFolder = ModelFolder::open(*folder);
    config.logLevel = Logging::LogLevel::error;
    const auto orvane = Orvane::create(config);
    DecodingOptions options = ConvertedSpeechModel::greedyTokens(int(state.range(0)));
    options.withoutTimestamps = false;

    std::vector<float> samples(std::size_t(kSeconds) * 16000);
    std::mt19937 engine(5);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    for (float &sample : samples)
        sample = noise(engine);

    double whole = 0, model = 0, loop = 0, tokens = 0;
    for (auto _ : state) {
        const auto forwardBefore = MLModel::forwardTime();
        const auto start = std::chrono::steady_clock::now();
        const TranscriptionResults results = orvane->transcribe(samples, options, nullptr, nullptr);
        whole += seconds(std::chrono::steady_clock::now() - start);
        model += seconds(MLModel::forwardTime() - forwardBefore);
        const TranscriptionTimings timings = results.front()->timings();
        loop += timings.decodingLoop;
        tokens += timings.totalDecodingLoops;
        if (timings.totalDecodingWindows < kWindows)
            state.SkipWithError("the pipeline decoded fewer windows than one per 30 seconds");
    }
    const double runs = double(state.iterations()) * kWindows;
    state.counters["window_s"] = whole / runs;
    state.counters["model_per_window_s"] = model / runs;
    state.counters["overhead_share"] = (whole - model) / model;
    state.counters["tokens_per_window"] = tokens / runs;
    state.counters["decoder_per_token_s"] = tokens > 0 ? loop / tokens : 0;
}
BENCHMARK(BM_TranscribeFiveMinutes)->Arg(3)->Arg(100)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
