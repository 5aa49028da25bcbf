// The audio front end on an hour of meeting audio: loading a 48 kHz stereo
// AAC track as 16 kHz mono samples (time, multiple of real time, peak memory
// beyond the returned samples) and cutting the hour at its silences.
#include "Orvane/Core/Audio/AudioProcessor.h"
#include "Orvane/Core/Audio/VADAudioChunker.h"
#include "Platform/Core/ProcessSettings.h"
#include "Support/AudioSignal.h"

#include "Support/ProcessMemory.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

constexpr double hourSeconds = 3600;

// Two sines, with a second of silence every seven seconds so the chunker
// finds pauses, coded as AAC by the ffmpeg command.
std::filesystem::path hourTrack()
{
    const std::filesystem::path track = std::filesystem::path(LUMORA_BENCH_AUDIO_DIR) / "hour-48k-stereo.m4a";
    const std::string source = "sine=frequency=440:sample_rate=48000:duration=3600[left];"
                               "sine=frequency=660:sample_rate=48000:duration=3600[right];"
                               "[left][right]amerge=inputs=2,volume=if(lt(mod(t\\,7)\\,1)\\,0\\,1):eval=frame";
    if (!AudioSignal::makeFileOnce(track, source, "-c:a aac -b:a 128k"))
        throw std::runtime_error("ffmpeg could not make the hour-long track");
    return track;
}

void BM_LoadHourOfAAC(benchmark::State &state)
{
    const std::string track = hourTrack().string();
    double seconds = 0;
    double extra = 0;
    double samplesBytes = 0;
    for (auto _ : state) {
        ProcessMemory::resetPeakResident();
        const double before = ProcessMemory::statusKiB("VmRSS");
        const auto start = std::chrono::steady_clock::now();
        const std::vector<float> samples = AudioProcessor::loadAudioAsFloatArray(track);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        samplesBytes = double(samples.size() * sizeof(float));
        extra = ProcessMemory::statusKiB("VmHWM") * 1024 - before * 1024 - samplesBytes;
        benchmark::DoNotOptimize(samples.data());
    }
    state.counters["load_s"] = seconds;
    state.counters["times_real_time"] = hourSeconds / seconds;
    state.counters["extra_MiB"] = extra / (1024 * 1024);
    state.counters["extra_of_samples"] = extra / samplesBytes;
}
BENCHMARK(BM_LoadHourOfAAC)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

// With the application's heap settings, as the program runs.
void BM_ChunkHour(benchmark::State &state)
{
    ProcessSettings::configureHeap();
    static const std::vector<float> samples = AudioProcessor::loadAudioAsFloatArray(hourTrack().string());
    const VADAudioChunker chunker;
    std::size_t chunks = 0;
    for (auto _ : state)
        chunks = chunker.chunkAll(samples, 480000, std::nullopt).size();
    state.counters["chunks"] = double(chunks);
}
BENCHMARK(BM_ChunkHour)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
