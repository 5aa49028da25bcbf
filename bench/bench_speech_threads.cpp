// The engine's 30-second window (log-mel, encoder, 20 greedy decoder steps)
// on the converted base-sized random-weight model, alone on the machine and
// beside 4 busy processes, interleaved in one run: wall time, CPU time of the
// whole process and time per decoder step, with the loaded/quiet ratios.
// Targets: loaded wall at most 1.3x quiet, loaded CPU at most 1.2x quiet.
// Needs Debian's python3-torch (scripts/convert-speech-model --setup).
#include "BusyProcesses.h"
#include "ConvertedSpeechModel.h"
#include "Support/AudioSignal.h"

#include "Orvane/Core/Audio/AudioProcessor.h"
#include "Orvane/Core/AudioEncoder.h"
#include "Orvane/Core/FeatureExtractor.h"
#include "Orvane/Core/Text/SegmentSeeker.h"
#include "Orvane/Core/TextDecoder.h"
#include "Orvane/Core/TranscribeTask.h"
#include "Platform/ML/MLRuntime.h"
#include "Platform/ProcessSettings.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int rounds = 3;
constexpr int busyProcesses = 4;
constexpr int decoderSteps = 20;

struct WindowRun
{
    double wall = 0;
    double cpu = 0;
    double perStep = 0;
};

struct Side
{
    std::vector<double> wall, cpu, perStep;
    void add(const WindowRun &run)
    {
        wall.push_back(run.wall);
        cpu.push_back(run.cpu);
        perStep.push_back(run.perStep);
    }
};

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

Side quiet, loaded;
double loadBefore = 0, loadAfter = 0;

void BM_WindowQuietAndLoaded(benchmark::State &state)
{
    std::string why;
    const auto folder = ConvertedSpeechModel::modelFolder(&why);
    if (!folder) {
        state.SkipWithError(("no converted model (is python3-torch installed?): " + why).c_str());
        return;
    }
    ProcessSettings::configureHeap();
    const ConvertedSpeechModel::Loaded models = ConvertedSpeechModel::load(*folder);
    const std::vector<float> samples = AudioSignal::voiceLikeWindow();
    const DecodingOptions options = ConvertedSpeechModel::greedyTokens(decoderSteps);
    const auto runWindow = [&] {
        TranscribeTask task(TranscriptionTimings(), nullptr, std::make_shared<AudioProcessor>(), models.encoder, models.mel,
                            std::make_shared<SegmentSeeker>(), models.decoder, models.tokenizer);
        const double cpuStart = processCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        const TranscriptionResult result = task.run(samples, options);
        WindowRun run;
        run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        run.cpu = processCpuSeconds() - cpuStart;
        const TranscriptionTimings timings = result.timings();
        run.perStep = timings.totalDecodingLoops > 0 ? timings.decodingPredictions / timings.totalDecodingLoops : 0;
        return run;
    };
    runWindow(); // the first run builds the graphs
    loadBefore = machineLoad();
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            quiet.add(runWindow());
            const BusyProcesses busy(busyProcesses);
            loaded.add(runWindow());
        }
    }
    loadAfter = machineLoad();
    state.counters["quiet_s"] = median(quiet.wall);
    state.counters["loaded_s"] = median(loaded.wall);
}
BENCHMARK(BM_WindowQuietAndLoaded)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    MLRuntime::prepareEnvironment(); // as the application does, before any thread
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (quiet.wall.empty())
        return 0;
    const double quietWall = median(quiet.wall), loadedWall = median(loaded.wall);
    const double quietCpu = median(quiet.cpu), loadedCpu = median(loaded.cpu);
    std::printf("runtime operators on %d thread per call, BLAS pool of %d threads, OpenMP waits passively: %s; medians of %d "
                "interleaved rounds; machine load %.1f before, %.1f after (the busy processes not counted before)\n",
                MLRuntime::forwardThreadCount(), MLRuntime::blasThreadCount(), MLRuntime::openMPWaitsPassively() ? "yes" : "no", rounds,
                loadBefore, loadAfter);
    std::printf("quiet:  %.3f s wall, %.3f s CPU, %.1f ms per decoder step\n", quietWall, quietCpu, 1000 * median(quiet.perStep));
    std::printf("beside %d busy processes: %.3f s wall, %.3f s CPU, %.1f ms per decoder step\n", busyProcesses, loadedWall, loadedCpu,
                1000 * median(loaded.perStep));
    std::printf("loaded / quiet: wall %.2f (target at most 1.30), CPU %.2f (target at most 1.20)\n", loadedWall / quietWall,
                loadedCpu / quietCpu);
    return 0;
}
