// The model layer's cost on the real model's layout, against plain PyTorch as
// a usual program runs it (its own defaults: the tensor library's thread
// count and heap, no settings of Lumora's):
// - the audio encoder of a converted base-sized random-weight checkpoint of
//   the published layout (with every decoder layer's cross-attention key and
//   value projection, in full precision, as the engine runs it): the first
//   30-second window after the models load and a warm one, next to the plain
//   reference's first and warm windows on the same weights;
// - the text decoder's step on one token as the engine's decoding loop runs
//   it (greedy, no fallbacks, the prefill model loaded), the first window's
//   steps after the load and a warm window's, next to the plain reference's
//   step with its defaults and on one thread as the engine's steps run;
// - a tiny decoder step's cost beyond its forward call, and the compression
//   ratio of a full window of tokens.
// The sides take turns. The converted model needs Debian's python3-torch
// (scripts/convert-speech-model --setup).
#include "BusyProcesses.h"
#include "ConvertedSpeechModel.h"
#include "Support/AudioSignal.h"
#include "Support/ConverterScripts.h"

#include "Orvane/Core/Audio/AudioProcessor.h"
#include "Orvane/Core/AudioEncoder.h"
#include "Orvane/Core/DecodingResult.h"
#include "Orvane/Core/FeatureExtractor.h"
#include "Orvane/Core/Text/GreedyTokenSampler.h"
#include "Orvane/Core/TextDecoder.h"
#include "Orvane/Core/TextDecoderInput.h"
#include "Orvane/Core/WhisperMLModel.h"
#include "Orvane/Utilities/MLMultiArrayExtensions.h"
#include "Orvane/Utilities/TextUtilities.h"
#include "Platform/Core/ProcessSettings.h"
#include "Platform/ML/MLRuntime.h"
#include "Platform/ML/ModelFolder.h"
#include "Support/OrvaneFixture/OrvaneFixture.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::filesystem::path fixtureFolder(const char *name, const OrvaneFixtureSize &size)
{
    const std::filesystem::path folder = std::filesystem::path(LUMORA_BENCH_FIXTURE_DIR) / name;
    if (!std::filesystem::exists(folder / "TextDecoderContextPrefill.mlmodelc" / ModelFolder::markerName))
        OrvaneFixture::writeModelFolder(folder, size, {{50257, 50363, 464, 2068, 50256}});
    return folder;
}

double seconds(std::chrono::nanoseconds duration)
{
    return std::chrono::duration<double>(duration).count();
}

// The plain side: the reference implementation of the published architecture
// (tests/Support/speech_reference.py) on the checkpoint's own weights, run
// with PyTorch's defaults. "encoder": its encoder and then every decoder
// layer's cross-attention key and value projections, as the converted encoder
// computes them, the first window after the weights load and then `windows`
// warm ones. "decoder": the greedy decoding loop, its step timed as the
// difference of a long and a short run over the same window (so that the
// window's own projections drop out), with `threads` intra-op threads (0:
// the default). Arguments: the checkpoint, the log-mel features (float32,
// mels x frames), the mode, the windows or threads, and the JSON file for
// the result.
constexpr const char *plainScript = R"(
import json, os, sys, time
sys.path.insert(0, os.path.join(os.environ["LUMORA_SOURCE_DIR"], "tests", "Support"))
import numpy, torch
import speech_reference
checkpoint, features, mode, count, out = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
def timed(run):
    cpu, start = time.process_time(), time.perf_counter()
    result = run()
    return time.perf_counter() - start, time.process_time() - cpu, result
with torch.no_grad():
    if mode == "decoder" and count > 0:
        torch.set_num_threads(count)
    load_wall, load_cpu, model = timed(lambda: speech_reference.Reference(checkpoint))
    mel = torch.from_numpy(numpy.fromfile(features, dtype=numpy.float32).reshape(model.dims["n_mels"], -1).copy())
    def window():
        x = model.encode(mel)
        return [(model._linear(x, f"decoder.blocks.{i}.cross_attn.key", False),
                 model._linear(x, f"decoder.blocks.{i}.cross_attn.value")) for i in range(model.dims["n_text_layer"])]
    if mode == "encoder":
        first_wall, first_cpu, _ = timed(window)
        warm_wall, warm_cpu = 0.0, 0.0
        for _ in range(count):
            wall, cpu, _ = timed(window)
            warm_wall, warm_cpu = warm_wall + wall, warm_cpu + cpu
        result = {"load_s": load_wall, "first_s": first_wall, "first_cpu_s": first_cpu, "warm_s": warm_wall / count,
                  "warm_cpu_s": warm_cpu / count}
    else:
        features = model.encode(mel)
        model.decode(features, model.prompt(), 24)
        short_wall, short_cpu, (short, _) = timed(lambda: model.decode(features, model.prompt(), 24))
        long_wall, long_cpu, (long, _) = timed(lambda: model.decode(features, model.prompt(), 224))
        steps = max(len(long) - len(short), 1)
        result = {"step_s": (long_wall - short_wall) / steps, "step_cpu_s": (long_cpu - short_cpu) / steps, "steps": steps}
    result["threads"] = torch.get_num_threads()
json.dump(result, open(out, "w"))
)";

// Runs the plain side's script; nullopt (with the reason in `why`) when it fails.
std::optional<nlohmann::json> runPlain(const fs::path &melFile, const char *mode, int count, std::string &why)
{
    const fs::path resultFile = ConvertedSpeechModel::fixtureRoot() / "plain-result.json";
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("LUMORA_SOURCE_DIR", LUMORA_SOURCE_DIR);
    // One thread means the BLAS library's products too, as the engine's steps run.
    if (std::strcmp(mode, "decoder") == 0 && count == 1)
        environment.insert("OPENBLAS_NUM_THREADS", "1");
    const ToolRun run = runTool(systemPython,
                                {"-B", "-c", plainScript, pathArgument(ConvertedSpeechModel::checkpoint()),
                                 pathArgument(melFile), mode, QString::number(count), pathArgument(resultFile)},
                                environment, std::chrono::minutes(20));
    if (run.exitCode != 0) {
        why = run.err;
        return std::nullopt;
    }
    return nlohmann::json::parse(std::ifstream(resultFile));
}

struct Times
{
    double wall = 0;
    double cpu = 0;
};

// The converted models loaded afresh, and one window's log-mel features,
// which are also written for the plain side.
struct EngineSide
{
    double load = 0;
    ConvertedSpeechModel::Loaded models;
    std::optional<MLMultiArray> mel;
    fs::path melFile;
};

std::optional<EngineSide> loadEngineSide(benchmark::State &state)
{
    std::string why;
    const std::optional<fs::path> folder = ConvertedSpeechModel::modelFolder(&why);
    if (!folder) {
        state.SkipWithError(("no converted model (is python3-torch installed?): " + why).c_str());
        return std::nullopt;
    }
    EngineSide side;
    const auto start = std::chrono::steady_clock::now();
    side.models = ConvertedSpeechModel::load(*folder);
    side.load = seconds(std::chrono::steady_clock::now() - start);
    AudioProcessor audio;
    const auto samples = audio.padOrTrim(AudioSignal::voiceLikeWindow(), 0, 480'000);
    const auto features = side.models.mel->logMelSpectrogram(AudioProcessorOutputType(*samples));
    const MLMultiArray *mel = features ? features->multiArray() : nullptr;
    if (!mel || mel->dataType() != MLMultiArrayDataType::float32 || !mel->isContiguous()) {
        state.SkipWithError("the converted mel model gave no single-precision features");
        return std::nullopt;
    }
    side.mel = *mel;
    side.melFile = ConvertedSpeechModel::fixtureRoot() / "encoder-window.f32";
    std::ofstream(side.melFile, std::ios::binary)
        .write(static_cast<const char *>(mel->dataPointer()), std::streamsize(mel->count() * std::int64_t(sizeof(float))));
    return side;
}

template <typename Run>
Times timed(Run run)
{
    const double cpuBefore = processCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    run();
    return {seconds(std::chrono::steady_clock::now() - start), processCpuSeconds() - cpuBefore};
}

std::vector<std::string> report;

void addLine(const char *format, ...) __attribute__((format(printf, 1, 2)));
void addLine(const char *format, ...)
{
    char line[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    report.emplace_back(line);
}

// The engine's first window after its models load and a warm one, the plain
// side's the same, the sides taking turns: each iteration loads both afresh.
void BM_BaseEncoderWindow(benchmark::State &state)
{
    constexpr int warmWindows = 2;
    Times engineFirst, engineWarm, plainFirst, plainWarm;
    double engineLoad = 0, plainLoad = 0;
    int turns = 0;
    for (auto _ : state) {
        const ProcessSettings::LargeBufferHeap heap;
        std::optional<EngineSide> engine = loadEngineSide(state);
        if (!engine)
            return;
        const Times first = timed([&] { benchmark::DoNotOptimize(engine->models.encoder->encodeFeatures(*engine->mel)); });
        Times warm;
        for (int i = 0; i < warmWindows; ++i) {
            const Times one = timed([&] { benchmark::DoNotOptimize(engine->models.encoder->encodeFeatures(*engine->mel)); });
            warm.wall += one.wall / warmWindows;
            warm.cpu += one.cpu / warmWindows;
        }
        engineLoad += engine->load;
        engineFirst.wall += first.wall, engineFirst.cpu += first.cpu;
        engineWarm.wall += warm.wall, engineWarm.cpu += warm.cpu;

        state.PauseTiming();
        std::string why;
        const auto plain = runPlain(engine->melFile, "encoder", warmWindows, why);
        if (!plain) {
            state.SkipWithError(("the plain PyTorch encoder failed: " + why).c_str());
            return;
        }
        plainLoad += plain->at("load_s").get<double>();
        plainFirst.wall += plain->at("first_s").get<double>(), plainFirst.cpu += plain->at("first_cpu_s").get<double>();
        plainWarm.wall += plain->at("warm_s").get<double>(), plainWarm.cpu += plain->at("warm_cpu_s").get<double>();
        ++turns;
        state.ResumeTiming();
    }
    const double n = turns;
    addLine("base encoder window, means of %d turns: engine load %.3f s, first window %.3f s (CPU %.3f s), warm %.3f s "
            "(CPU %.3f s); plain PyTorch load %.3f s, first window %.3f s (CPU %.3f s), warm %.3f s (CPU %.3f s); "
            "engine / plain: first %.2f, warm %.2f (CPU %.2f); engine first window / (warm + load) %.2f (target at most 1)",
            turns, engineLoad / n, engineFirst.wall / n, engineFirst.cpu / n, engineWarm.wall / n, engineWarm.cpu / n,
            plainLoad / n, plainFirst.wall / n, plainFirst.cpu / n, plainWarm.wall / n, plainWarm.cpu / n,
            engineFirst.wall / plainFirst.wall, engineWarm.wall / plainWarm.wall, engineWarm.cpu / plainWarm.cpu,
            engineFirst.wall / (engineWarm.wall + engineLoad));
    state.counters["engine_first_s"] = engineFirst.wall / n;
    state.counters["engine_warm_s"] = engineWarm.wall / n;
    state.counters["plain_warm_s"] = plainWarm.wall / n;
}
BENCHMARK(BM_BaseEncoderWindow)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

// The engine's decoder step as its decoding loop runs it: greedy steps over
// one window, the first window after the load and a warm one, beside the
// plain side's step with its defaults and on one thread.
void BM_BaseDecoderStep(benchmark::State &state)
{
    constexpr int steps = 200;
    Times engineFirst, engineWarm, plainDefault, plainOneThread;
    int plainDefaultThreads = 0;
    int turns = 0;
    for (auto _ : state) {
        const ProcessSettings::LargeBufferHeap heap;
        std::optional<EngineSide> engine = loadEngineSide(state);
        if (!engine)
            return;
        const auto encoded = engine->models.encoder->encodeFeatures(*engine->mel);
        const DecodingOptions options = ConvertedSpeechModel::greedyTokens(steps);
        const auto window = [&] {
            TextDecoder &decoder = *engine->models.decoder;
            const SpecialTokens &special = engine->models.tokenizer->specialTokens();
            auto inputs = decoder.prefillDecoderInputs(decoder.prepareDecoderInputs({special.startOfTranscriptToken}), options);
            GreedyTokenSampler sampler(Float16(0.0f), special.endToken, options);
            const double cpuBefore = processCpuSeconds();
            const DecodingResult result = decoder.decodeText(*encoded, *inputs, sampler, options, nullptr);
            const TranscriptionTimings timings = result.timings.value_or(TranscriptionTimings());
            const double loops = std::max(1.0, timings.totalDecodingLoops);
            return Times{timings.decodingLoop / loops, (processCpuSeconds() - cpuBefore) / loops};
        };
        const Times first = window();
        const Times warm = window();
        engineFirst.wall += first.wall, engineFirst.cpu += first.cpu;
        engineWarm.wall += warm.wall, engineWarm.cpu += warm.cpu;

        state.PauseTiming();
        for (const int threads : {0, 1}) {
            std::string why;
            const auto plain = runPlain(engine->melFile, "decoder", threads, why);
            if (!plain) {
                state.SkipWithError(("the plain PyTorch decoder failed: " + why).c_str());
                return;
            }
            Times &side = threads == 0 ? plainDefault : plainOneThread;
            side.wall += plain->at("step_s").get<double>(), side.cpu += plain->at("step_cpu_s").get<double>();
            if (threads == 0)
                plainDefaultThreads = plain->at("threads").get<int>();
        }
        ++turns;
        state.ResumeTiming();
    }
    const double n = turns;
    addLine("base decoder step, means of %d turns: engine %.2f ms (CPU %.2f ms) in the first window after the load, "
            "%.2f ms (CPU %.2f ms) warm; plain PyTorch %.2f ms (CPU %.2f ms) with its default %d threads, %.2f ms "
            "(CPU %.2f ms) on one thread; engine warm / plain on one thread %.2f",
            turns, 1e3 * engineFirst.wall / n, 1e3 * engineFirst.cpu / n, 1e3 * engineWarm.wall / n, 1e3 * engineWarm.cpu / n,
            1e3 * plainDefault.wall / n, 1e3 * plainDefault.cpu / n, plainDefaultThreads, 1e3 * plainOneThread.wall / n,
            1e3 * plainOneThread.cpu / n, engineWarm.wall / plainOneThread.wall);
    state.counters["engine_step_ms"] = 1e3 * engineWarm.wall / n;
    state.counters["plain_step_ms"] = 1e3 * plainOneThread.wall / n;
}
BENCHMARK(BM_BaseDecoderStep)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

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

} // namespace

int main(int argc, char **argv)
{
    ProcessSettings::useOneArena(); // as the application does, before any thread
    MLRuntime::prepareEnvironment();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("engine: the runtime's operators on %d thread per call, BLAS pool of %d threads, decoder steps on one; "
                "plain PyTorch with its own defaults; machine load %.1f\n",
                MLRuntime::forwardThreadCount(), MLRuntime::blasThreadCount(), machineLoad());
    for (const std::string &line : report)
        std::printf("%s\n", line.c_str());
    return 0;
}
