// The engine's 30-second window as a user's job meets it, on the converted
// base-sized random-weight model: the whole pipeline (all four models, the
// prefill model among them) loaded afresh, then its first window and a warm
// one, each with the default decoding options (timestamps, temperature
// fallbacks and their thresholds), alone on the machine and beside 4 busy
// processes, interleaved in one run: the load, wall time, CPU time of the
// whole process, the encoder's share, the decoder steps and the time per
// step, with the loaded/quiet ratios.
// Targets: loaded wall at most 1.3x quiet, loaded CPU at most 1.2x quiet;
// the first window at most the warm one plus the load.
// Needs Debian's python3-torch (scripts/convert-speech-model --setup).
#include "BusyProcesses.h"
#include "ConvertedSpeechModel.h"
#include "Support/AudioSignal.h"

#include "Orvane/Core/Orvane.h"
#include "Orvane/Core/TranscriptionResult.h"
#include "Platform/Core/ProcessSettings.h"
#include "Platform/ML/MLRuntime.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int rounds = 3;
constexpr int busyProcesses = 4;

using Steady = std::chrono::steady_clock;

double seconds(Steady::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

struct WindowRun
{
    double wall = 0;
    double cpu = 0;
    double encoding = 0;
    double steps = 0;
    double perStep = 0;
};

struct Windows
{
    std::vector<double> wall, cpu, encoding, steps, perStep;
    void add(const WindowRun &run)
    {
        wall.push_back(run.wall);
        cpu.push_back(run.cpu);
        encoding.push_back(run.encoding);
        steps.push_back(run.steps);
        perStep.push_back(run.perStep);
    }
};

// One side's rounds: the pipeline's load, its first window and a warm one.
struct Side
{
    std::vector<double> load;
    Windows first, warm;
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

// The pipeline loaded from the folder as the application's engine loads it.
std::unique_ptr<Orvane> loadPipeline(const std::filesystem::path &folder)
{
    OrvaneConfig config;
    config.modelFolder = ModelFolder::open(folder);
    config.verbose = false;
    config.logLevel = Logging::LogLevel::error;
    return Orvane::create(config);
}

// One window as the engine runs a job's: in the heap set for model calls.
WindowRun runWindow(Orvane &pipeline, const std::vector<float> &samples)
{
    const ProcessSettings::LargeBufferHeap heap;
    const double cpuStart = processCpuSeconds();
    const auto start = Steady::now();
    const TranscriptionResults results = pipeline.transcribe(samples, std::nullopt, nullptr, nullptr);
    WindowRun run;
    run.wall = seconds(Steady::now() - start);
    run.cpu = processCpuSeconds() - cpuStart;
    if (!results.empty() && results.front()) {
        const TranscriptionTimings timings = results.front()->timings();
        run.encoding = timings.encoding;
        run.steps = timings.totalDecodingLoops;
        run.perStep = timings.totalDecodingLoops > 0 ? timings.decodingPredictions / timings.totalDecodingLoops : 0;
    }
    return run;
}

void runRound(const std::filesystem::path &folder, const std::vector<float> &samples, Side &side)
{
    const auto start = Steady::now();
    const std::unique_ptr<Orvane> pipeline = loadPipeline(folder);
    side.load.push_back(seconds(Steady::now() - start));
    side.first.add(runWindow(*pipeline, samples));
    side.warm.add(runWindow(*pipeline, samples));
}

void BM_WindowQuietAndLoaded(benchmark::State &state)
{
    std::string why;
    const auto folder = ConvertedSpeechModel::modelFolder(&why);
    if (!folder) {
        state.SkipWithError(("no converted model (is python3-torch installed?): " + why).c_str());
        return;
    }
    const std::vector<float> samples = AudioSignal::voiceLikeWindow();
    loadBefore = machineLoad();
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            runRound(*folder, samples, quiet);
            const BusyProcesses busy(busyProcesses);
            runRound(*folder, samples, loaded);
        }
    }
    loadAfter = machineLoad();
    state.counters["quiet_s"] = median(quiet.warm.wall);
    state.counters["loaded_s"] = median(loaded.warm.wall);
}
BENCHMARK(BM_WindowQuietAndLoaded)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void printSide(const char *name, const Side &side)
{
    const auto line = [&](const char *which, const Windows &windows) {
        std::printf("%s, %s window: %.3f s wall, %.3f s CPU, encoder %.3f s, %.0f decoder steps at %.1f ms\n", name, which,
                    median(windows.wall), median(windows.cpu), median(windows.encoding), median(windows.steps),
                    1000 * median(windows.perStep));
    };
    std::printf("%s: load %.3f s\n", name, median(side.load));
    line("first", side.first);
    line("warm", side.warm);
    std::printf("%s: first window %.3f s against warm window plus load %.3f s (target: at most)\n", name, median(side.first.wall),
                median(side.warm.wall) + median(side.load));
}

} // namespace

int main(int argc, char **argv)
{
    ProcessSettings::useOneArena(); // as the application does, before any thread
    MLRuntime::prepareEnvironment();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (quiet.warm.wall.empty())
        return 0;
    std::printf("runtime operators on %d thread per call, BLAS pool of %d threads, OpenMP waits passively: %s; medians of %d "
                "interleaved rounds, each loading the pipeline afresh; default decoding options; machine load %.1f before, "
                "%.1f after (the busy processes not counted before)\n",
                MLRuntime::forwardThreadCount(), MLRuntime::blasThreadCount(), MLRuntime::openMPWaitsPassively() ? "yes" : "no", rounds,
                loadBefore, loadAfter);
    printSide("quiet", quiet);
    printSide("beside 4 busy processes", loaded);
    const double quietWall = median(quiet.warm.wall), loadedWall = median(loaded.warm.wall);
    const double quietCpu = median(quiet.warm.cpu), loadedCpu = median(loaded.warm.cpu);
    std::printf("warm windows, loaded / quiet: wall %.2f (target at most 1.30), CPU %.2f (target at most 1.20)\n",
                loadedWall / quietWall, loadedCpu / quietCpu);
    return 0;
}
