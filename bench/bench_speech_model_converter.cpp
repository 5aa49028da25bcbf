// The speech model converter on a base-sized random-weight checkpoint (made
// once under the build tree by tests/Support/speech_reference.py): the time
// to convert it, and the engine's time per 30-second window on the converted
// folder against a plain PyTorch forward of the same weights (greedy
// decoding of the same tokens). Both sides run with the same settings, which
// the output states: one intra-op thread, one BLAS thread, passive waiting
// threads and the heap that keeps large buffers (1 GiB map and trim
// thresholds; the plain side gets them through glibc's tunables). Needs
// Debian's python3-torch (scripts/convert-speech-model --setup).
#include "Orvane/Core/Audio/AudioProcessor.h"
#include "Orvane/Core/AudioEncoder.h"
#include "Orvane/Core/FeatureExtractor.h"
#include "Orvane/Core/Text/SegmentSeeker.h"
#include "Orvane/Core/TextDecoder.h"
#include "Orvane/Core/TranscribeTask.h"
#include "Orvane/Utilities/ModelUtilities.h"
#include "Platform/ML/MLRuntime.h"
#include "Platform/ProcessSettings.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <QProcess>

#include <chrono>
#include <cstdlib>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

const fs::path fixture = fs::path(LUMORA_BENCH_FIXTURE_DIR);
const fs::path source = fs::path(LUMORA_SOURCE_DIR);

bool runTool(const std::string &program, const QStringList &arguments, std::string *err = nullptr)
{
    QProcess process;
    process.start(QString::fromStdString(program), arguments);
    if (!process.waitForStarted(10'000) || !process.waitForFinished(3'600'000))
        return false;
    if (err)
        *err = process.readAllStandardError().toStdString();
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

QString q(const fs::path &path)
{
    return QString::fromStdString(path.string());
}

bool checkpointReady()
{
    static const bool ready = [] {
        if (fs::exists(fixture / "checkpoint/model.pt"))
            return true;
        fs::remove_all(fixture / "checkpoint.partial");
        if (!runTool("/usr/bin/python3", {q(source / "tests/Support/speech_reference.py"), "make", q(fixture / "checkpoint.partial"), "--size", "base"}))
            return false;
        fs::rename(fixture / "checkpoint.partial", fixture / "checkpoint");
        return true;
    }();
    return ready;
}

std::vector<float> window()
{
    std::vector<float> samples(480'000);
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = double(i) / 16000.0;
        const double pitch = 140.0 + 40.0 * std::sin(0.7 * t);
        double value = 0;
        for (int harmonic = 1; harmonic <= 4; ++harmonic)
            value += 0.08 / harmonic * std::sin(2 * M_PI * pitch * harmonic * t);
        state = state * 1664525u + 1013904223u;
        value += 0.01 * (double(state >> 8) / double(1u << 24) - 0.5);
        samples[i] = float(value);
    }
    return samples;
}

DecodingOptions greedyWithoutTimestamps()
{
    DecodingOptions options;
    options.withoutTimestamps = true;
    options.temperatureFallbackCount = 0;
    options.compressionRatioThreshold.reset();
    options.logProbThreshold.reset();
    options.firstTokenLogProbThreshold.reset();
    options.noSpeechThreshold.reset();
    return options;
}

double orvaneSeconds = 0;
double plainSeconds = 0;
std::size_t orvaneTokens = 0;
std::size_t plainTokens = 0;

fs::path modelFolder()
{
    return fixture / "models/openai_whisper-base.en";
}

void BM_ConvertBaseCheckpoint(benchmark::State &state)
{
    if (!checkpointReady()) {
        state.SkipWithError("no checkpoint: is python3-torch installed? (scripts/convert-speech-model --setup)");
        return;
    }
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::string err;
        if (!runTool((source / "scripts/convert-speech-model").string(),
                     {q(fixture / "checkpoint/model.pt"), q(fixture / "checkpoint/vocabulary.tiktoken"), "--models-dir", q(fixture / "models"), "--replace"}, &err)) {
            state.SkipWithError(("conversion failed: " + err).c_str());
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}
BENCHMARK(BM_ConvertBaseCheckpoint)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();

void BM_OrvaneWindow(benchmark::State &state)
{
    if (!fs::exists(modelFolder() / "config.json")) {
        state.SkipWithError("no converted model");
        return;
    }
    ProcessSettings::configureHeap();
    auto mel = std::make_shared<FeatureExtractor>();
    auto encoder = std::make_shared<AudioEncoder>();
    auto decoder = std::make_shared<TextDecoder>();
    mel->loadModel(modelFolder() / "MelSpectrogram.mlmodelc", MLComputeUnits::cpuOnly, PrewarmMode::keep);
    encoder->loadModel(modelFolder() / "AudioEncoder.mlmodelc", MLComputeUnits::cpuOnly, PrewarmMode::keep);
    decoder->loadModel(modelFolder() / "TextDecoder.mlmodelc", MLComputeUnits::cpuOnly, PrewarmMode::keep);
    decoder->setIsModelMultilingual(decoder->logitsSize() != 51864);
    auto tokenizer = ModelUtilities::loadTokenizer(ModelUtilities::detectVariant(*decoder->logitsSize(), *encoder->embedSize()),
                                                   fixture / "hub", {modelFolder()});
    decoder->setTokenizer(tokenizer);
    const std::vector<float> samples = window();
    const DecodingOptions options = greedyWithoutTimestamps();
    const auto transcribe = [&] {
        TranscribeTask task(TranscriptionTimings(), nullptr, std::make_shared<AudioProcessor>(), encoder, mel,
                            std::make_shared<SegmentSeeker>(), decoder, tokenizer);
        return task.run(samples, options);
    };
    transcribe(); // the first run builds the graphs
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const TranscriptionResult result = transcribe();
        orvaneTokens = 0;
        for (const TranscriptionSegment &segment : result.segments())
            orvaneTokens += segment.tokens.size();
    }
    orvaneSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / double(state.iterations());
    state.counters["tokens"] = double(orvaneTokens);
}
BENCHMARK(BM_OrvaneWindow)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_PlainPyTorchWindow(benchmark::State &state)
{
    if (!checkpointReady()) {
        state.SkipWithError("no checkpoint");
        return;
    }
    const std::vector<float> samples = window();
    std::ofstream(fixture / "window.f32", std::ios::binary).write(reinterpret_cast<const char *>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
    for (auto _ : state) {
        std::string err;
        if (!runTool("/usr/bin/python3", {q(source / "tests/Support/speech_reference.py"), "decode", q(fixture / "checkpoint/model.pt"),
                                          q(fixture / "window.f32"), q(fixture / "plain"), "--time"}, &err)) {
            state.SkipWithError(("plain decode failed: " + err).c_str());
            return;
        }
        const nlohmann::json result = nlohmann::json::parse(std::ifstream(fixture / "plain.json"));
        plainSeconds = result.at("seconds").get<double>();
        plainTokens = result.at("tokens").size();
        state.SetIterationTime(plainSeconds);
    }
    state.counters["tokens"] = double(plainTokens);
}
BENCHMARK(BM_PlainPyTorchWindow)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

// The settings both sides share, set before either loads its runtime; the
// plain PyTorch process inherits them.
void setEqualSettings()
{
    ::setenv("OPENBLAS_NUM_THREADS", "1", 1);
    ::setenv("OMP_WAIT_POLICY", "PASSIVE", 1);
    ::setenv("SPEECH_REFERENCE_THREADS", "1", 1);
    ::setenv("GLIBC_TUNABLES", "glibc.malloc.mmap_threshold=1073741824:glibc.malloc.trim_threshold=1073741824", 1);
    MLRuntime::setForwardThreadCount(1);
}

} // namespace

int main(int argc, char **argv)
{
    setEqualSettings();
    std::printf("both sides: 1 intra-op thread, OPENBLAS_NUM_THREADS=1, OMP_WAIT_POLICY=PASSIVE, heap map and trim thresholds 1 GiB\n");
    fs::create_directories(fixture);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (orvaneSeconds > 0 && plainSeconds > 0)
        std::printf("engine / plain PyTorch per 30-second window: %.3f s / %.3f s = %.2f (target at most 1.05; %zu and %zu tokens)\n",
                    orvaneSeconds, plainSeconds, orvaneSeconds / plainSeconds, orvaneTokens, plainTokens);
    return 0;
}
