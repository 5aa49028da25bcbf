// The model layer's cost on the real model's layout: the audio encoder of a
// converted base-sized random-weight checkpoint of the published layout (with
// every decoder layer's cross-attention key and value projection, in full
// precision, as the engine runs it) per 30-second window through the engine,
// next to a plain PyTorch forward of the same weights and the same
// projections, with equal thread and heap settings (stated in the output);
// a tiny decoder step's cost beyond its forward call; and the compression
// ratio of a full window of tokens. The converted model needs Debian's
// python3-torch (scripts/convert-speech-model --setup).
#include "ConvertedSpeechModel.h"
#include "Support/AudioSignal.h"
#include "Support/ConverterScripts.h"

#include "Orvane/Core/Audio/AudioProcessor.h"
#include "Orvane/Core/AudioEncoder.h"
#include "Orvane/Core/FeatureExtractor.h"
#include "Orvane/Core/TextDecoderInput.h"
#include "Orvane/Core/WhisperMLModel.h"
#include "Support/OrvaneFixture/OrvaneFixture.h"
#include "Orvane/Utilities/MLMultiArrayExtensions.h"
#include "Orvane/Utilities/TextUtilities.h"
#include "Platform/ML/MLRuntime.h"
#include "Platform/ProcessSettings.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <time.h>

namespace {

namespace fs = std::filesystem;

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

// The BLAS pool both sides use: the engine's own size for it, fixed in the
// environment before either side loads its runtime.
const int blasThreads = MLRuntime::blasThreadCount();

// The plain side: the reference implementation of the published architecture
// (tests/Support/speech_reference.py) on the checkpoint's own weights, its
// encoder and then every decoder layer's cross-attention key and value
// projections, as the converted encoder computes them. Arguments: the
// checkpoint, the log-mel features (float32, mels x frames), the intra-op
// thread count, the windows to time and the JSON file for the result.
constexpr const char *plainEncoderScript = R"(
import json, os, sys, time
sys.path.insert(0, os.path.join(os.environ["LUMORA_SOURCE_DIR"], "tests", "Support"))
import numpy, torch
import speech_reference
checkpoint, features, threads, windows, out = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
torch.set_num_threads(threads)
model = speech_reference.Reference(checkpoint)
mel = torch.from_numpy(numpy.fromfile(features, dtype=numpy.float32).reshape(model.dims["n_mels"], -1).copy())
def window():
    x = model.encode(mel)
    return [(model._linear(x, f"decoder.blocks.{i}.cross_attn.key", False),
             model._linear(x, f"decoder.blocks.{i}.cross_attn.value")) for i in range(model.dims["n_text_layer"])]
with torch.no_grad():
    window()  # the engine's side is warm too
    cpu, start = time.process_time(), time.perf_counter()
    for _ in range(windows):
        window()
    wall, cpu = time.perf_counter() - start, time.process_time() - cpu
json.dump({"wall_s": wall / windows, "cpu_s": cpu / windows, "threads": torch.get_num_threads()}, open(out, "w"))
)";

struct WindowTimes
{
    double wall = 0;
    double cpu = 0;
};

// Per thread count: the engine's and the plain side's mean seconds per window.
std::map<int, std::pair<WindowTimes, WindowTimes>> encoderWindows;

// The argument is the intra-op thread count of both sides (the engine's
// forward calls, the plain side's torch.set_num_threads), 0 standing for the
// engine's default. The sides take turns, a few windows each, so that a
// change in the machine's load falls on both; each side's first window is
// not timed.
void BM_BaseEncoderWindow(benchmark::State &state)
{
    std::string why;
    const std::optional<fs::path> folder = ConvertedSpeechModel::modelFolder(&why);
    if (!folder) {
        state.SkipWithError(("no converted model (is python3-torch installed?): " + why).c_str());
        return;
    }
    ProcessSettings::configureHeap();
    const int threads = state.range(0) == 0 ? MLRuntime::defaultForwardThreadCount() : static_cast<int>(state.range(0));
    MLRuntime::setForwardThreadCount(threads);
    const ConvertedSpeechModel::Loaded models = ConvertedSpeechModel::load(*folder);

    AudioProcessor audio;
    const auto samples = audio.padOrTrim(AudioSignal::voiceLikeWindow(), 0, 480'000);
    const auto features = models.mel->logMelSpectrogram(AudioProcessorOutputType(*samples));
    const MLMultiArray *mel = features ? features->multiArray() : nullptr;
    if (!mel || mel->dataType() != MLMultiArrayDataType::float32 || !mel->isContiguous()) {
        state.SkipWithError("the converted mel model gave no single-precision features");
        return;
    }
    const fs::path melFile = ConvertedSpeechModel::fixtureRoot() / "encoder-window.f32";
    std::ofstream(melFile, std::ios::binary)
        .write(static_cast<const char *>(mel->dataPointer()), std::streamsize(mel->count() * std::int64_t(sizeof(float))));
    const auto encoded = models.encoder->encodeFeatures(*mel); // the first run builds the graph
    if (!encoded || encoded->dataType() != MLMultiArrayDataType::float32) {
        state.SkipWithError("the converted encoder gave no single-precision output");
        return;
    }

    constexpr int windowsPerTurn = 2;
    const fs::path plainResult = ConvertedSpeechModel::fixtureRoot() / "plain-encoder.json";
    WindowTimes engine, plain, bare;
    int turns = 0;
    for (auto _ : state) {
        const auto forwardBefore = MLModel::forwardTime();
        const double cpuBefore = processCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < windowsPerTurn; ++i)
            benchmark::DoNotOptimize(models.encoder->encodeFeatures(*mel));
        engine.wall += seconds(std::chrono::steady_clock::now() - start) / windowsPerTurn;
        engine.cpu += (processCpuSeconds() - cpuBefore) / windowsPerTurn;
        bare.wall += seconds(MLModel::forwardTime() - forwardBefore) / windowsPerTurn;

        state.PauseTiming();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("LUMORA_SOURCE_DIR", LUMORA_SOURCE_DIR);
        const ToolRun run = runTool(systemPython,
                                    {"-B", "-c", plainEncoderScript,
                                     pathArgument(ConvertedSpeechModel::checkpoint()), pathArgument(melFile),
                                     QString::number(threads), QString::number(windowsPerTurn),
                                     pathArgument(plainResult)},
                                    environment);
        if (run.exitCode != 0) {
            state.SkipWithError(("the plain PyTorch encoder failed: " + run.err).c_str());
            return;
        }
        const nlohmann::json result = nlohmann::json::parse(std::ifstream(plainResult));
        plain.wall += result.at("wall_s").get<double>();
        plain.cpu += result.at("cpu_s").get<double>();
        ++turns;
        state.ResumeTiming();
    }
    const auto mean = [turns](WindowTimes times) { return WindowTimes{times.wall / turns, times.cpu / turns}; };
    engine = mean(engine), plain = mean(plain), bare = mean(bare);
    encoderWindows[threads] = {engine, plain};
    state.counters["threads"] = threads;
    state.counters["engine_s"] = engine.wall;
    state.counters["engine_cpu_s"] = engine.cpu;
    state.counters["bare_forward_s"] = bare.wall;
    state.counters["plain_s"] = plain.wall;
    state.counters["plain_cpu_s"] = plain.cpu;
    state.counters["ratio"] = engine.wall / plain.wall;
    MLRuntime::setForwardThreadCount(MLRuntime::defaultForwardThreadCount());
}
BENCHMARK(BM_BaseEncoderWindow)->Arg(0)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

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

// The settings both sides share, set before either loads its runtime; the
// plain PyTorch process inherits them.
void setEqualSettings()
{
    ::setenv("OPENBLAS_NUM_THREADS", std::to_string(blasThreads).c_str(), 1);
    ::setenv("OMP_WAIT_POLICY", "PASSIVE", 1);
    ::setenv("GLIBC_TUNABLES", "glibc.malloc.mmap_threshold=1073741824:glibc.malloc.trim_threshold=1073741824", 1);
}

} // namespace

int main(int argc, char **argv)
{
    MLRuntime::prepareEnvironment(); // as the application does, before any thread
    setEqualSettings();
    std::printf("base encoder window, both sides: %d BLAS threads (OPENBLAS_NUM_THREADS), OMP_WAIT_POLICY=PASSIVE, "
                "heap map and trim thresholds 1 GiB, single precision, the intra-op threads of each row\n",
                blasThreads);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const auto &[threads, sides] : encoderWindows) {
        const auto &[engine, plain] = sides;
        std::printf("base encoder window, %d intra-op thread(s): engine %.3f s (CPU %.3f s) / plain PyTorch %.3f s "
                    "(CPU %.3f s) = %.2f (CPU %.2f)\n",
                    threads, engine.wall, engine.cpu, plain.wall, plain.cpu, engine.wall / plain.wall,
                    engine.cpu / plain.cpu);
    }
    if (!encoderWindows.empty())
        std::printf("the engine's OpenMP threads wait passively: %s\n", MLRuntime::openMPWaitsPassively() ? "yes" : "no");
    return 0;
}
