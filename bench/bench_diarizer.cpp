// One hour of audio (360 chunks of 10 s) through the diarization pipeline with
// the tests' small models: the total time, the time inside the models'
// forward calls, what the pipeline itself costs per chunk beyond them
// (target: at most 1 ms), and how far the resident memory grows beyond the
// hour's samples (target: at most 50 MB).
#include "Platform/Core/ProcessSettings.h"
#include "Platform/ML/ModelFolder.h"
#include "Sonexa/Diarizer/Core/DiarizerManager.h"
#include "Sonexa/Diarizer/Core/DiarizerModels.h"
#include "Sonexa/Shared/SystemInfo.h"
#include "Support/CodedDiarizerAudio.h"
#include "Support/DiarizerTestModels.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <filesystem>

namespace {

constexpr int chunks = 360;

DiarizerModels loadModels()
{
    const std::filesystem::path folder = std::filesystem::path(LUMORA_BENCH_FIXTURE_DIR);
    if (!std::filesystem::exists(folder / "wespeaker_v2.mlmodelc" / ModelFolder::weightsName))
        DiarizerTestModels::writeModels(folder);
    return DiarizerModels::load(folder / "pyannote_segmentation.mlmodelc", folder / "wespeaker_v2.mlmodelc");
}

// Six voices taking turns, two per chunk with a short overlap, each voice
// back every third chunk in another slot.
std::vector<float> meetingHour()
{
    CodedDiarizerAudio audio(static_cast<std::int64_t>(chunks) * DiarizerTestModels::chunkSamples);
    for (int chunk = 0; chunk < chunks; ++chunk) {
        const int first = 1 + chunk % 6;
        const int second = 1 + (chunk + 3) % 6;
        audio.speak(chunk, chunk % 3, first, 10, 320).speak(chunk, (chunk + 1) % 3, second, 300, 580);
    }
    return audio.samples();
}

// CPU time of the calling thread, in seconds: on a busy machine the wall
// clock also counts the time the run waited for a core.
double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double megabytes(std::optional<std::uint64_t> after, std::optional<std::uint64_t> before)
{
    if (!after || !before)
        return -1.0;
    return (static_cast<double>(*after) - static_cast<double>(*before)) / (1024.0 * 1024.0);
}

void BM_DiarizeOneHour(benchmark::State &state)
{
    ProcessSettings::configureHeap();
    const DiarizerModels models = loadModels();
    const std::vector<float> samples = meetingHour();
    {
        // The first forward calls build the models' graphs.
        DiarizerManager warmUp;
        warmUp.initialize(models);
        warmUp.performCompleteDiarization(std::span(samples).first(160000));
    }
    for (auto _ : state) {
        const auto rssBefore = SystemInfo::currentResidentMemoryBytes();
        const auto forwardBefore = MLModel::forwardTime();
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = threadCpuSeconds();
        DiarizerManager diarizer;
        diarizer.initialize(models);
        const DiarizationResult result = diarizer.performCompleteDiarization(samples);
        const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double cpu = threadCpuSeconds() - cpuStart;
        const double model = std::chrono::duration<double>(MLModel::forwardTime() - forwardBefore).count();
        const double growth = megabytes(SystemInfo::currentResidentMemoryBytes(), rssBefore);
        const double restPerChunk = (total - model) / chunks * 1000.0;
        state.counters["total_s"] = total;
        state.counters["model_s"] = model;
        state.counters["cpu_s"] = cpu;
        state.counters["rest_per_chunk_ms"] = restPerChunk;
        state.counters["rss_growth_MB"] = growth;
        state.counters["segments"] = static_cast<double>(result.segments.size());
        std::printf("diarizer: %d chunks in %.2f s (%.2f s of CPU), %.2f s inside the models, %.3f ms per chunk outside them "
                    "(target 1 ms), resident memory grew %.1f MB beyond the samples (target 50 MB), %zu segments, "
                    "%zu speakers\n",
                    chunks, total, cpu, model, restPerChunk, growth, result.segments.size(),
                    diarizer.speakerManager().speakerCount());
    }
}
BENCHMARK(BM_DiarizeOneHour)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
