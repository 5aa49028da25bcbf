// The speech model converter on a base-sized random-weight checkpoint (made
// once under the build tree by tests/Support/speech_reference.py): the time
// to convert it and the converter's peak resident memory beyond its start-up
// against the checkpoint's size (target at most 3 times), and the engine's
// time per 30-second window on the converted
// folder against a plain PyTorch forward of the same weights (greedy
// decoding of the same tokens). Both sides run with the same settings, which
// the output states: one intra-op thread, one BLAS thread, passive waiting
// threads and the heap that keeps large buffers (1 GiB map and trim
// thresholds; the plain side gets them through glibc's tunables). Needs
// Debian's python3-torch (scripts/convert-speech-model --setup).
#include "ConvertedSpeechModel.h"
#include "Support/AudioSignal.h"

#include "Orvane/Core/Audio/AudioProcessor.h"
#include "Orvane/Core/AudioEncoder.h"
#include "Orvane/Core/FeatureExtractor.h"
#include "Orvane/Core/Text/SegmentSeeker.h"
#include "Orvane/Core/TextDecoder.h"
#include "Orvane/Core/TranscribeTask.h"
#include "Platform/Core/ProcessSettings.h"
#include "Platform/ML/MLRuntime.h"
#include "Support/ConverterScripts.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

const fs::path fixture = ConvertedSpeechModel::fixtureRoot();

bool checkpointReady()
{
    static const bool ready = ConvertedSpeechModel::makeCheckpoint();
    return ready;
}

double orvaneSeconds = 0;
double plainSeconds = 0;
std::size_t orvaneTokens = 0;
std::size_t plainTokens = 0;
std::int64_t converterPeakKiB = -1;
std::int64_t converterStartUpKiB = -1;
std::int64_t checkpointKiB = 0;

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
    // The converter runs as a user runs it: the heap settings of the
    // engine's comparison below would keep the memory it frees.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove("GLIBC_TUNABLES");
    // Its start-up: it refuses a file that is no checkpoint once it has
    // loaded what it runs on (one that is not there it refuses before).
    std::ofstream(fixture / "plain-text.pt") << "not a checkpoint\n";
    const ToolRun startUp = runConverter("convert-speech-model",
                                         {pathArgument(fixture / "plain-text.pt"), pathArgument(fixture / "checkpoint/vocabulary.tiktoken")},
                                         environment);
    for (auto _ : state) {
        const ToolRun converted = ConvertedSpeechModel::convert(environment);
        if (converted.exitCode != 0) {
            state.SkipWithError(("conversion failed: " + converted.err).c_str());
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(converted.elapsed).count());
        converterPeakKiB = converted.peakResidentKiB;
    }
    converterStartUpKiB = startUp.peakResidentKiB;
    checkpointKiB = std::int64_t(fs::file_size(ConvertedSpeechModel::checkpoint()) / 1024);
    state.counters["peak MiB beyond start-up"] = double(converterPeakKiB - converterStartUpKiB) / 1024;
}
BENCHMARK(BM_ConvertBaseCheckpoint)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();

void BM_OrvaneWindow(benchmark::State &state)
{
    if (!fs::exists(modelFolder() / "config.json")) {
        state.SkipWithError("no converted model");
        return;
    }
    ProcessSettings::configureHeap();
    const ConvertedSpeechModel::Loaded models = ConvertedSpeechModel::load(modelFolder());
    const std::vector<float> samples = AudioSignal::voiceLikeWindow();
    // Greedy, at most the engine's usual number of tokens.
    const DecodingOptions options = ConvertedSpeechModel::greedyTokens(int(DecodingOptions().sampleLength));
    const auto transcribe = [&] {
        TranscribeTask task(TranscriptionTimings(), nullptr, std::make_shared<AudioProcessor>(), models.encoder,
                            models.mel, std::make_shared<SegmentSeeker>(), models.decoder, models.tokenizer);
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
    const std::vector<float> samples = AudioSignal::voiceLikeWindow();
    std::ofstream(fixture / "window.f32", std::ios::binary).write(reinterpret_cast<const char *>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
    for (auto _ : state) {
        const ToolRun decoded =
            runSupportScript("speech_reference.py", {"decode", pathArgument(ConvertedSpeechModel::checkpoint()),
                                                     pathArgument(fixture / "window.f32"), pathArgument(fixture / "plain"),
                                                     "--time"},
                             std::chrono::hours(1));
        if (decoded.exitCode != 0) {
            state.SkipWithError(("plain decode failed: " + decoded.err).c_str());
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
    if (converterPeakKiB > 0 && converterStartUpKiB > 0 && checkpointKiB > 0)
        std::printf("converter peak memory beyond its start-up / checkpoint size: %.0f MiB / %.0f MiB = %.2f (target at most 3)\n",
                    double(converterPeakKiB - converterStartUpKiB) / 1024, double(checkpointKiB) / 1024,
                    double(converterPeakKiB - converterStartUpKiB) / double(checkpointKiB));
    if (orvaneSeconds > 0 && plainSeconds > 0)
        std::printf("engine / plain PyTorch per 30-second window: %.3f s / %.3f s = %.2f (target at most 1.05; %zu and %zu tokens)\n",
                    orvaneSeconds, plainSeconds, orvaneSeconds / plainSeconds, orvaneTokens, plainTokens);
    return 0;
}
