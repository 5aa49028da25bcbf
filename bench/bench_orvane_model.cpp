// The model layer's cost on the engine's own model shapes: a base-sized
// audio encoder per 30-second window through the layer and as a bare forward
// call, a tiny decoder step's cost beyond its forward call, and the
// compression ratio of a full window of tokens.
#include "Orvane/Core/AudioEncoderInput.h"
#include "Orvane/Core/TextDecoderInput.h"
#include "Orvane/Core/WhisperMLModel.h"
#include "Support/OrvaneFixture/OrvaneFixture.h"
#include "Orvane/Utilities/MLMultiArrayExtensions.h"
#include "Orvane/Utilities/TextUtilities.h"
#include "Platform/ML/MLRuntime.h"
#include "Platform/ProcessSettings.h"

#include <benchmark/benchmark.h>

#include <filesystem>

#include <time.h>

namespace {

std::filesystem::path fixtureFolder(const char *name, const OrvaneFixtureSize &size)
{
    const std::filesystem::path folder = std::filesystem::path(LUMORA_BENCH_FIXTURE_DIR) / name;
    if (!std::filesystem::exists(folder / "TextDecoderContextPrefill.mlmodelc" / "model.pt"))
        OrvaneFixture::writeModelFolder(folder, size, {{50257, 50363, 464, 2068, 50256}});
    return folder;
}

// CPU seconds of every thread of the process so far: on a shared machine the
// wall time of a window says little without the CPU it took.
double processCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

double seconds(std::chrono::nanoseconds duration)
{
    return std::chrono::duration<double>(duration).count();
}

// The argument is the forward call's intra-op thread count, 0 standing for
// the shipped default (half of the cores): next to 1 and 8, so one run
// compares them on the same machine; the CPU seconds per window are printed
// beside the wall time.
void BM_BaseEncoderWindow(benchmark::State &state)
{
    ProcessSettings::configureHeap();
    const int threads = state.range(0) == 0 ? MLRuntime::defaultForwardThreadCount() : static_cast<int>(state.range(0));
    MLRuntime::setForwardThreadCount(threads);
    const OrvaneFixtureSize size = OrvaneFixtureSize::base();
    const auto encoder = MLModel::load(fixtureFolder("base", size) / "AudioEncoder.mlmodelc");
    MLMultiArray mel = MLMultiArrayExtensions::make({1, size.melBins, 1, size.melFrames}, MLMultiArrayDataType::float16, Float16(0.5f));
    const AudioEncoderInput input(mel);
    WhisperMLModel::prediction(*encoder, input); // first run builds the graph
    const auto forwardBefore = MLModel::forwardTime();
    const double cpuBefore = processCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        benchmark::DoNotOptimize(WhisperMLModel::prediction(*encoder, input));
    const double layer = seconds(std::chrono::steady_clock::now() - start) / static_cast<double>(state.iterations());
    state.counters["cpu_s"] = (processCpuSeconds() - cpuBefore) / static_cast<double>(state.iterations());
    state.counters["threads"] = threads;
    const double forward = seconds(MLModel::forwardTime() - forwardBefore) / static_cast<double>(state.iterations());
    state.counters["layer_s"] = layer;
    state.counters["bare_forward_s"] = forward;
    state.counters["ratio"] = layer / forward;
    MLRuntime::setForwardThreadCount(MLRuntime::defaultForwardThreadCount());
}
BENCHMARK(BM_BaseEncoderWindow)->Arg(0)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_TinyDecoderStep(benchmark::State &state)
{
    ProcessSettings::configureHeap();
    const OrvaneFixtureSize size = OrvaneFixtureSize::tiny();
    const auto decoder = MLModel::load(fixtureFolder("tiny", size) / "TextDecoder.mlmodelc");
    auto half = [](std::vector<std::int64_t> shape) { return MLMultiArrayExtensions::make(shape, MLMultiArrayDataType::float16, Float16(0.0f)); };
    auto int32 = [](std::vector<std::int64_t> shape) { return MLMultiArrayExtensions::make(shape, MLMultiArrayDataType::int32, std::int32_t(0)); };
    const std::vector<std::int64_t> cache{1, size.kvCacheEmbedDim, 1, size.maxTokenContext};
    const TextDecoderInput input(int32({1}), int32({1}), half(cache), half(cache), int32({1, size.maxTokenContext}),
                                 half({1, size.encoderWidth, 1, size.encoderFrames}), half({1, size.maxTokenContext}));
    WhisperMLModel::prediction(*decoder, input);
    const auto forwardBefore = MLModel::forwardTime();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        benchmark::DoNotOptimize(WhisperMLModel::prediction(*decoder, input));
    const double steps = static_cast<double>(state.iterations());
    const double layer = seconds(std::chrono::steady_clock::now() - start) / steps;
    const double forward = seconds(MLModel::forwardTime() - forwardBefore) / steps;
    state.counters["step_us"] = layer * 1e6;
    state.counters["added_us"] = (layer - forward) * 1e6;
}
BENCHMARK(BM_TinyDecoderStep)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CompressionRatio224(benchmark::State &state)
{
    std::vector<std::int64_t> tokens;
    for (int i = 0; i < 224; ++i)
        tokens.push_back(50364 + (i * 7919) % 1500);
    for (auto _ : state)
        benchmark::DoNotOptimize(TextUtilities::compressionRatio(tokens));
}
BENCHMARK(BM_CompressionRatio224)->Unit(benchmark::kMicrosecond);

}

BENCHMARK_MAIN();
