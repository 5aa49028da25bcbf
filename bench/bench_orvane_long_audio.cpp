// Transcribing a long recording as the application's engine does: the file is
// decoded a piece at a time while its 30-second windows are transcribed
// (AudioFileSamples), so memory should not grow with the recording's length.
// A 16 kHz mono AAC track of 1 and of 10 hours (576,000,000 samples) goes
// through the tests' tiny random-weight models, whose decoder writes one
// 30-second segment per window. Reports the peak resident memory above the
// loaded pipeline and the time; for contrast, the hour transcribed from the
// whole decoded array, as it was done before.
// Target: the 10-hour peak within 200 MiB above the loaded pipeline, no more
// than the 1-hour peak plus a few MiB for the segments.
#include "Orvane/Core/Audio/AudioFileSamples.h"
#include "Orvane/Core/Audio/AudioProcessor.h"
#include "Orvane/Core/Orvane.h"
#include "Platform/Core/ProcessSettings.h"
#include "Support/AudioSignal.h"
#include "Support/OrvaneFixture/OrvaneFixture.h"

#include "Support/ProcessMemory.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;

// A quiet sine, coded as 16 kHz mono AAC by the ffmpeg command, made once.
fs::path track(int hours)
{
    const fs::path path = fs::path(LUMORA_BENCH_FIXTURE_DIR) / ("long-" + std::to_string(hours) + "h-16k.m4a");
    fs::create_directories(path.parent_path());
    const std::string source = "sine=frequency=440:sample_rate=16000:duration=" + std::to_string(hours * 3600) + ",volume=0.2";
    if (!AudioSignal::makeFileOnce(path, source, "-c:a aac -b:a 24k -ac 1"))
        throw std::runtime_error("ffmpeg could not make the long track");
    return path;
}

// Language, task, <|0.00|>, a few words, <|30.00|>, end of text: each window gives one segment and moves on by 30 seconds.
fs::path modelFolder()
{
    const fs::path folder = fs::path(LUMORA_BENCH_FIXTURE_DIR) / "long-audio-model";
    if (!fs::exists(folder / "config.json")) {
        OrvaneFixtureSize size = OrvaneFixtureSize::tiny();
        size.vocabularySize = 51865;
        const std::vector<std::int64_t> script{50259, 50359, 50364, 1000, 1037, 1074, 1111, 50364 + 1500, 50257};
        OrvaneFixture::writeSpeechModelFolder(folder, size, {script}, FixtureTokenizerSize::realWidth);
    }
    return folder;
}

std::unique_ptr<Orvane> pipeline()
{
    OrvaneConfig config;
    const fs::path folder = modelFolder();
    config.modelFolder = ModelFolder::open(folder);
    config.logLevel = Logging::LogLevel::error;
    return Orvane::create(config);
}

enum class Source { windows, wholeArray };

void transcribe(benchmark::State &state, Source source)
{
    ProcessSettings::configureHeap();
    const int hours = int(state.range(0));
    const std::string path = track(hours).string();
    const auto orvane = pipeline();
    std::size_t segments = 0;
    double seconds = 0;
    double peakMiB = 0;
    for (auto _ : state) {
        ProcessMemory::resetPeakResident();
        const double before = ProcessMemory::statusKiB("VmRSS");
        const auto start = std::chrono::steady_clock::now();
        TranscriptionResults results;
        if (source == Source::windows) {
            AudioFileSamples samples(path);
            results = orvane->transcribe(samples, std::nullopt, nullptr, nullptr);
        } else {
            const std::vector<float> samples = AudioProcessor::loadAudioAsFloatArray(path);
            results = orvane->transcribe(samples, std::nullopt, nullptr, nullptr);
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        peakMiB = (ProcessMemory::statusKiB("VmHWM") - before) / 1024;
        segments = results.empty() ? 0 : results.front()->segments().size();
    }
    state.counters["peak_above_pipeline_MiB"] = peakMiB;
    state.counters["transcribe_s"] = seconds;
    state.counters["segments"] = double(segments);
}

void BM_TranscribeLongFileByWindows(benchmark::State &state)
{
    transcribe(state, Source::windows);
}
BENCHMARK(BM_TranscribeLongFileByWindows)->Arg(1)->Arg(10)->ArgName("hours")->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_TranscribeLongFileFromWholeArray(benchmark::State &state)
{
    transcribe(state, Source::wholeArray);
}
BENCHMARK(BM_TranscribeLongFileFromWholeArray)->Arg(1)->ArgName("hours")->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
