// Speaker attribution of a one-hour meeting.
// - Attribution: 1,200 transcript segments per track against 700 synthesised
//   turns of 8 speakers per track, through both tracks' labels and voiceprints,
//   the echo match and the microphone's labels (target: at most 10 ms on one core).
// - The two-track similarity analysis of an hour recorded as the meeting
//   recorder writes it (48 kHz AAC, microphone mono, system stereo), against
//   the bare decode of the same files (targets: at most 1.15 times the decode,
//   and a peak resident size of at most 1.6 GB).
#include "Audio/AudioEchoCancellation.h"
#include "Audio/SpeakerAttribution.h"
#include "Audio/VoiceprintAttribution.h"
#include "Platform/Core/Console.h"
#include "Platform/Core/ProcessSettings.h"
#include "Platform/Media/AACTrackWriter.h"
#include "Platform/Media/FirstChannelDecoder.h"
#include "Platform/Media/PCMBuffer.h"
#include "Support/ProcessMemory.h"

#include <benchmark/benchmark.h>

#include <ctime>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <random>
#include <string>

namespace {

constexpr double hourSeconds = 3600;
constexpr int rate = 48000;

// ---- Attribution ----------------------------------------------------------

struct Track
{
    std::vector<TimeSpan> segments;
    std::vector<DiarizationTurn> turns;
};

// 1,200 segments of 3 s and 700 turns of 8 speakers with noisy voiceprints
// around each speaker's own direction; `firstVoice` offsets the voices so that
// the two tracks share some speakers.
Track syntheticTrack(unsigned seed, int firstVoice)
{
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::uniform_int_distribution<int> speaker(0, 7);
    std::vector<std::vector<float>> voices(16, std::vector<float>(256));
    std::mt19937 voiceRandom(7);
    std::normal_distribution<float> direction(0.0f, 1.0f);
    for (auto &voice : voices)
        for (float &value : voice)
            value = direction(voiceRandom);

    Track track;
    for (int i = 0; i < 1200; ++i)
        track.segments.push_back({3.0 * i, 3.0 * i + 2.8});
    const double turnLength = hourSeconds / 700;
    for (int i = 0; i < 700; ++i) {
        const int voice = firstVoice + speaker(random);
        std::vector<float> embedding = voices[std::size_t(voice)];
        for (float &value : embedding)
            value += noise(random);
        track.turns.push_back({turnLength * i, turnLength * (i + 1) - 0.3, std::to_string(voice + 1),
                               std::move(embedding), 0.8f});
    }
    return track;
}

void BM_AttributeHourMeeting(benchmark::State &state)
{
    const Track mic = syntheticTrack(1, 0);
    const Track system = syntheticTrack(2, 4);
    std::vector<TimeSpan> systemActive;
    for (int i = 0; i < 600; ++i)
        systemActive.push_back({6.0 * i, 6.0 * i + 3.5});

    std::size_t dropped = 0;
    for (auto _ : state) {
        const auto others = SpeakerAttribution::assignLabels(system.segments, system.turns, "Others");
        const auto you = SpeakerAttribution::assignLabels(mic.segments, mic.turns, "You");
        const auto micVoices = VoiceprintAttribution::clusterCentroids(mic.turns);
        const auto remoteVoices = VoiceprintAttribution::clusterCentroids(system.turns);
        const auto echo = VoiceprintAttribution::matchedEchoClusters(micVoices, remoteVoices, 0.6f);
        const auto labels = VoiceprintAttribution::resolveMicSegments(
            mic.segments, mic.turns, echo, systemActive, VoiceprintAttribution::Numbering::numberYou);
        dropped = std::size_t(std::count(labels.begin(), labels.end(), std::nullopt));
        benchmark::DoNotOptimize(others.data());
        benchmark::DoNotOptimize(you.data());
    }
    state.counters["echo_segments_dropped"] = double(dropped);
}
BENCHMARK(BM_AttributeHourMeeting)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// ---- Similarity analysis ----------------------------------------------------

// A meeting hour: the other side speaks in bursts of a few seconds, the user
// in between; the microphone also hears the other side, quieter, through the
// speakers. Both written with the recorder's AAC writer.
struct MeetingFiles
{
    std::filesystem::path mic;
    std::filesystem::path system;
};

float burst(double t, double period, double from, double length, double frequency, double amplitude)
{
    const double inPeriod = std::fmod(t, period);
    if (inPeriod < from || inPeriod >= from + length)
        return 0.0f;
    return float(amplitude * std::sin(2 * std::numbers::pi * frequency * t));
}

void writeHour(const std::filesystem::path &path, int channels, bool microphone)
{
    const std::filesystem::path partial = path.string() + ".partial";
    {
        AACTrackWriter writer(partial, {rate, channels});
        constexpr std::uint32_t block = 48000;
        PCMBuffer buffer(PCMFormat{double(rate), channels}, block);
        for (std::int64_t start = 0; start < std::int64_t(hourSeconds) * rate; start += block) {
            for (std::uint32_t i = 0; i < block; ++i) {
                const double t = double(start + i) / rate;
                const float remote = burst(t, 11, 0, 5, 330, 0.3);
                const float user = burst(t, 11, 6, 4, 220, 0.25);
                const float value = microphone ? user + 0.2f * remote : remote;
                for (int c = 0; c < channels; ++c)
                    buffer.channelData(c)[i] = c == 0 ? value : 0.5f * value;
            }
            buffer.setFrameLength(block);
            writer.write(buffer);
        }
        writer.close();
    }
    std::filesystem::rename(partial, path);
}

MeetingFiles meetingHour()
{
    const std::filesystem::path folder(LUMORA_BENCH_AUDIO_DIR);
    std::filesystem::create_directories(folder);
    MeetingFiles files{folder / "meeting-hour-mic.m4a", folder / "meeting-hour-system.m4a"};
    if (!std::filesystem::exists(files.mic))
        writeHour(files.mic, 1, true);
    if (!std::filesystem::exists(files.system))
        writeHour(files.system, 2, false);
    return files;
}

// CPU time of the calling thread, in seconds: on a busy machine the wall
// clock also counts the time the run waited for a core. Decoding and the
// analysis both run on the calling thread.
double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Both are measured in one run, side by side, so that the ratio compares like
// with like on a machine whose load changes.
void BM_SimilarityOfHourMeeting(benchmark::State &state)
{
    ProcessSettings::configureHeap(); // as the program runs
    const MeetingFiles files = meetingHour();
    Console::setSink([](const std::string &) {});

    double decode = 0;
    double analysis = 0;
    double peakMiB = 0;
    std::size_t duplicates = 0;
    for (auto _ : state) {
        double start = threadCpuSeconds();
        {
            const FloatSamples mic = FirstChannelDecoder(files.mic).decodeAll();
            const FloatSamples system = FirstChannelDecoder(files.system).decodeAll();
            benchmark::DoNotOptimize(mic.data());
            benchmark::DoNotOptimize(system.data());
        }
        decode += threadCpuSeconds() - start;

        ProcessMemory::resetPeakResident();
        start = threadCpuSeconds();
        const auto result = AudioEchoCancellation::analyzeSimilarityOnly(files.mic, files.system);
        analysis += threadCpuSeconds() - start;
        peakMiB = std::max(peakMiB, ProcessMemory::statusKiB("VmHWM") / 1024);
        duplicates = result.duplicateRegions.size();
    }
    Console::setSink({});
    const double runs = double(state.iterations());
    state.counters["decode_cpu_s"] = decode / runs;
    state.counters["analysis_cpu_s"] = analysis / runs;
    state.counters["analysis_per_decode"] = analysis / decode;
    state.counters["peak_RSS_MiB"] = peakMiB;
    state.counters["duplicate_regions"] = double(duplicates);
}
BENCHMARK(BM_SimilarityOfHourMeeting)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
