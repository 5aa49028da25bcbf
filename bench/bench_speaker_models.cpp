// Diarization of a one-hour track with the speaker models converted from
// random-weight checkpoints of the published (base) sizes, made once under
// the build tree by tests/Support/speaker_reference.py and converted by
// scripts/convert-speaker-models: the conversion time, the real-time factor
// of the whole pipeline (wall and CPU time over the hour), the share spent
// inside the models, and the peak resident memory of the run beyond the
// hour's samples. The random segmentation model finds a speaker in most
// frames, so most chunks run the embedding model once or twice, as speech
// does. Also five minutes quiet and beside 4 busy processes. Needs Debian's python3-torch and python3-torchaudio
// (scripts/convert-speaker-models --setup).
#include "BusyProcesses.h"
#include "Platform/Core/ProcessSettings.h"
#include "Platform/ML/MLRuntime.h"
#include "Sonexa/Diarizer/Core/DiarizerManager.h"
#include "Sonexa/Diarizer/Core/DiarizerModels.h"
#include "Support/ConverterScripts.h"
#include "Support/ProcessMemory.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

const fs::path fixture = fs::path(LUMORA_BENCH_FIXTURE_DIR);
constexpr int hourSeconds = 3600;

// A finished run; what a failed one said is shown.
bool succeeded(const ToolRun &run)
{
    if (run.exitCode != 0)
        std::fprintf(stderr, "%s", run.err.c_str());
    return run.exitCode == 0;
}

double conversionSeconds = -1;

bool modelsReady()
{
    static const bool ready = [] {
        if (!fs::exists(fixture / "checkpoints/embedding.bin")) {
            fs::remove_all(fixture / "checkpoints.partial");
            if (!succeeded(runSupportScript("speaker_reference.py", {"make", pathArgument(fixture / "checkpoints.partial")},
                                            std::chrono::hours(1))))
                return false;
            fs::rename(fixture / "checkpoints.partial", fixture / "checkpoints");
        }
        const auto start = std::chrono::steady_clock::now();
        if (!succeeded(runTool(pathArgument(sourceDir() / "scripts/convert-speaker-models"),
                               {pathArgument(fixture / "checkpoints/segmentation.bin"),
                                pathArgument(fixture / "checkpoints/embedding.bin"), "--output",
                                pathArgument(fixture / "models"), "--replace"},
                               QProcessEnvironment::systemEnvironment(), std::chrono::hours(1))))
            return false;
        conversionSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return true;
    }();
    return ready;
}

// An hour of two alternating voice-like speakers (gliding harmonics at two
// pitches) with pauses and a little noise.
std::vector<float> meetingHour()
{
    std::vector<float> samples(std::size_t(hourSeconds) * 16000);
    std::uint32_t state = 2024;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = double(i) / 16000.0;
        const int turn = int(t / 4.0);
        const bool pause = std::fmod(t, 4.0) > 3.4;
        const double base = turn % 2 == 0 ? 120.0 : 210.0;
        const double pitch = base + 25.0 * std::sin(0.9 * t + turn);
        double value = 0;
        if (!pause) {
            for (int harmonic = 1; harmonic <= 5; ++harmonic)
                value += 0.07 / harmonic * std::sin(2 * M_PI * pitch * harmonic * t);
            value *= 0.6 + 0.4 * std::sin(2 * M_PI * 3.0 * t);
        }
        state = state * 1664525u + 1013904223u;
        value += 0.005 * (double(state >> 8) / double(1u << 24) - 0.5);
        samples[i] = float(value);
    }
    return samples;
}

void BM_DiarizeOneHourWithConvertedModels(benchmark::State &state)
{
    ProcessSettings::configureHeap();
    if (!modelsReady()) {
        state.SkipWithError("the speaker models could not be made: run scripts/convert-speaker-models --setup");
        return;
    }
    const std::vector<float> samples = meetingHour();
    const auto loadStart = std::chrono::steady_clock::now();
    const DiarizerModels models = DiarizerModels::load(fixture / "models/pyannote_segmentation.mlmodelc",
                                                       fixture / "models/wespeaker_v2.mlmodelc");
    const double loadSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - loadStart).count();
    {
        // The first forward calls optimise the models' graphs.
        DiarizerManager warmUp;
        warmUp.initialize(models);
        for (int i = 0; i < 2; ++i)
            warmUp.performCompleteDiarization(std::span(samples).first(160000));
    }
    for (auto _ : state) {
        const double residentBefore = ProcessMemory::statusKiB("VmRSS");
        ProcessMemory::resetPeakResident();
        const auto forwardBefore = MLModel::forwardTime();
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = processCpuSeconds();
        DiarizerManager diarizer;
        diarizer.initialize(models);
        const DiarizationResult result = diarizer.performCompleteDiarization(samples);
        const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double cpu = processCpuSeconds() - cpuStart;
        const double model = std::chrono::duration<double>(MLModel::forwardTime() - forwardBefore).count();
        const double peakGrowth = (ProcessMemory::statusKiB("VmHWM") - residentBefore) / 1024.0;
        state.counters["rtf"] = total / hourSeconds;
        state.counters["cpu_rtf"] = cpu / hourSeconds;
        state.counters["model_share"] = model / total;
        state.counters["peak_growth_MB"] = peakGrowth;
        state.counters["peak_resident_MB"] = ProcessMemory::statusKiB("VmHWM") / 1024.0;
        state.counters["segments"] = double(result.segments.size());
        std::printf("speaker models: converted in %.1f s, loaded in %.2f s; one hour diarized in %.1f s (real-time factor "
                    "%.4f, %.1f s of CPU), %.0f %% inside the models; peak resident memory %.0f MB, %.1f MB above the "
                    "memory before the run; %zu segments, %zu speakers\n",
                    conversionSeconds, loadSeconds, total, total / hourSeconds, cpu, 100.0 * model / total,
                    ProcessMemory::statusKiB("VmHWM") / 1024.0, peakGrowth, result.segments.size(),
                    diarizer.speakerManager().speakerCount());
    }
}
BENCHMARK(BM_DiarizeOneHourWithConvertedModels)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Five minutes of the same track, alone on the machine and beside 4 busy
// processes, interleaved: wall and CPU time with the loaded/quiet ratios
// (targets: at most 1.3 and 1.2), under the runtime's thread settings.
void BM_DiarizeQuietAndLoaded(benchmark::State &state)
{
    ProcessSettings::configureHeap();
    if (!modelsReady()) {
        state.SkipWithError("the speaker models could not be made: run scripts/convert-speaker-models --setup");
        return;
    }
    const std::vector<float> hour = meetingHour();
    const std::span<const float> samples = std::span(hour).first(300 * 16000);
    const DiarizerModels models = DiarizerModels::load(fixture / "models/pyannote_segmentation.mlmodelc",
                                                       fixture / "models/wespeaker_v2.mlmodelc");
    const auto run = [&] {
        const double cpuStart = processCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        DiarizerManager diarizer;
        diarizer.initialize(models);
        diarizer.performCompleteDiarization(samples);
        return std::pair(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), processCpuSeconds() - cpuStart);
    };
    run(); // the first forward calls optimise the models' graphs
    const double loadBefore = machineLoad();
    double quietWall = 0, quietCpu = 0, loadedWall = 0, loadedCpu = 0;
    constexpr int rounds = 2;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            const auto [wall, cpu] = run();
            quietWall += wall;
            quietCpu += cpu;
            const BusyProcesses busy(4);
            const auto [busyWall, busyCpu] = run();
            loadedWall += busyWall;
            loadedCpu += busyCpu;
        }
    }
    std::printf("speaker models, 5 minutes: quiet %.2f s wall, %.2f s CPU; beside 4 busy processes %.2f s wall, %.2f s CPU; "
                "loaded / quiet: wall %.2f (target at most 1.30), CPU %.2f (target at most 1.20); runtime operators on %d "
                "thread per call, BLAS pool of %d threads; machine load %.1f before, %.1f after\n",
                quietWall / rounds, quietCpu / rounds, loadedWall / rounds, loadedCpu / rounds, loadedWall / quietWall,
                loadedCpu / quietCpu, MLRuntime::forwardThreadCount(), MLRuntime::blasThreadCount(), loadBefore, machineLoad());
}
BENCHMARK(BM_DiarizeQuietAndLoaded)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
