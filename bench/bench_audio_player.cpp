// The review player: CPU time per second of output for two tracks at 1x, 2x and 4x
// (memory output, as fast as it renders; targets 1.5 % of one core at 1x, 3 % at
// 4x); on the sound server, the time from a seek until the new position is heard
// at the default sink's monitor (target 150 ms), and the gap between the player's
// position and the audio heard after 60 s at 1.5x (target 50 ms).
#include "Audio/AudioRatePlayer.h"
#include "Audio/MemoryAudioOutput.h"
#include "Platform/Services/PulseAudio/PulseConnection.h"
#include "Support/AudioSignal.h"
#include "Support/MonitorRecorder.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <numeric>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

const std::filesystem::path dataFolder = LUMORA_BENCH_AUDIO_DIR;

// Made once with the ffmpeg command and kept under the build tree; empty when it cannot be made.
std::filesystem::path fixture(const std::string &name, const std::string &source, const std::string &options)
{
    const std::filesystem::path path = dataFolder / name;
    return AudioSignal::makeFileOnce(path, source, options) ? path : std::filesystem::path();
}

double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

bool soundServerRuns(benchmark::State &state)
{
    if (PulseConnection::open())
        return true;
    state.SkipWithError("no sound server (run under scripts/with-desktop)");
    return false;
}

double milliseconds(std::chrono::steady_clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

void BM_RenderTwoTracks(benchmark::State &state)
{
    const float rate = float(state.range(0));
    const auto mic = fixture("mic-30s.m4a", "sine=frequency=440:duration=30:sample_rate=48000", "-ac 1 -c:a aac");
    const auto system =
        fixture("system-30s.m4a", "sine=frequency=660:duration=30:sample_rate=44100", "-ac 2 -c:a aac");
    if (mic.empty() || system.empty()) {
        state.SkipWithError("ffmpeg could not make the tracks");
        return;
    }
    double cpu = 0;
    double output = 0;
    for (auto _ : state) {
        MemoryAudioOutput sink;
        AudioRatePlayer player(sink);
        player.load({{mic, AudioTrackRole::mic}, {system, AudioTrackRole::system}});
        player.setRate(rate);
        player.play();
        const double before = threadCpuSeconds();
        std::size_t frames = 0;
        for (;;) {
            const MemoryAudioOutput::Buffer buffer = sink.pull(1024);
            frames += buffer.soundingFrames;
            if (buffer.soundingFrames < 1024)
                break;
        }
        cpu += threadCpuSeconds() - before;
        output += double(frames) / sink.format().sampleRate;
    }
    state.counters["core_percent_per_output_s"] = 100 * cpu / output;
    state.counters["target_percent"] = rate <= 1 ? 1.5 : 3.0;
}
BENCHMARK(BM_RenderTwoTracks)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(3);

// Silence for 10 s, then a tone: playing from the silence and seeking into the
// tone, the tone's arrival at the monitor tells when the seek was heard.
void BM_SeekHeardAtTheMonitor(benchmark::State &state)
{
    if (!soundServerRuns(state))
        return;
    const auto track = fixture("step-20s.wav", "aevalsrc=if(gte(t\\,10)\\,0.5*sin(2*PI*500*t)\\,0):d=20:s=48000",
                               "-ac 1");
    std::vector<double> delays;
    for (auto _ : state) {
        MonitorRecorder monitor("@DEFAULT_MONITOR@");
        if (!monitor.isRecording()) {
            state.SkipWithError(monitor.error().c_str());
            return;
        }
        AudioRatePlayer player;
        player.load({{track, AudioTrackRole::system}});
        player.play();
        std::this_thread::sleep_for(500ms);
        const auto seekTime = std::chrono::steady_clock::now();
        player.seek(10.0);
        std::this_thread::sleep_for(500ms);
        player.stop();
        monitor.stop();

        // Before the seek only silence plays: the first loud sample is the seek heard.
        const std::vector<float> heard = monitor.samples();
        const auto found =
            std::find_if(heard.begin(), heard.end(), [](float sample) { return std::abs(sample) > 0.05f; });
        if (found == heard.end()) {
            state.SkipWithError("the seek was never heard");
            return;
        }
        delays.push_back(milliseconds(monitor.timeOf(std::size_t(found - heard.begin())) - seekTime));
    }
    state.counters["seek_heard_ms_mean"] = std::accumulate(delays.begin(), delays.end(), 0.0) / double(delays.size());
    state.counters["seek_heard_ms_max"] = *std::max_element(delays.begin(), delays.end());
    state.counters["target_ms"] = 150;
}
BENCHMARK(BM_SeekHeardAtTheMonitor)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 1 kHz tone whose loudness steps at every whole second of a 120-s track: after
// 60 s at 1.5x, each step heard at the monitor is compared with the position the
// player reported for that moment. (A steady tone keeps its loudness through the
// time stretch, where short bursts would be cut apart.)
void BM_PositionGapAfterAMinuteAtOneAndAHalf(benchmark::State &state)
{
    if (!soundServerRuns(state))
        return;
    const auto track = fixture("steps-120s.wav",
                               "aevalsrc=(0.1+0.4*lt(mod(t\\,2)\\,1))*sin(2*PI*1000*t):d=120:s=48000", "-ac 1");
    std::vector<double> gaps;
    for (auto _ : state) {
        MonitorRecorder monitor("@DEFAULT_MONITOR@");
        if (!monitor.isRecording()) {
            state.SkipWithError(monitor.error().c_str());
            return;
        }
        AudioRatePlayer player;
        player.load({{track, AudioTrackRole::system}});
        player.setRate(1.5f);
        player.play();
        std::this_thread::sleep_for(60s);
        const auto windowStart = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(3s);
        // The player's position at any moment follows from one reading and the rate.
        const auto readAt = std::chrono::steady_clock::now();
        const double positionAtRead = player.currentTime();
        player.stop();
        monitor.stop();

        // Loudness in 5-ms hops. A step is a change of level that holds for 100 ms
        // on both sides, so that a dropout of the sound is not taken for one.
        const std::vector<float> heard = monitor.samples();
        const std::size_t hop = std::size_t(monitor.sampleRate() / 200);
        const std::size_t first = monitor.indexAt(windowStart);
        const std::size_t end = std::min(heard.size(), monitor.indexAt(readAt));
        std::vector<bool> loud;
        for (std::size_t i = first; i + hop <= end; i += hop) {
            double energy = 0;
            for (std::size_t j = i; j < i + hop; ++j)
                energy += double(heard[j]) * heard[j];
            loud.push_back(std::sqrt(energy / double(hop)) > 0.15);
        }
        constexpr std::size_t hold = 20;
        for (std::size_t h = hold; h + hold <= loud.size(); ++h) {
            const auto before = loud.begin() + std::ptrdiff_t(h - hold);
            const auto at = loud.begin() + std::ptrdiff_t(h);
            if (loud[h] == loud[h - 1] || std::count(before, at, !loud[h]) != std::ptrdiff_t(hold) ||
                std::count(at, at + std::ptrdiff_t(hold), loud[h]) != std::ptrdiff_t(hold))
                continue;
            const double position =
                positionAtRead + 1.5 * std::chrono::duration<double>(monitor.timeOf(first + h * hop) - readAt).count();
            gaps.push_back(1000 * (position - std::round(position)));
        }
    }
    if (gaps.empty()) {
        state.SkipWithError("no step was heard");
        return;
    }
    double worst = 0;
    for (const double gap : gaps)
        worst = std::max(worst, std::abs(gap));
    state.counters["gap_ms_mean"] = std::accumulate(gaps.begin(), gaps.end(), 0.0) / double(gaps.size());
    state.counters["gap_ms_worst"] = worst;
    state.counters["steps"] = double(gaps.size());
    state.counters["target_ms"] = 50;
}
BENCHMARK(BM_PositionGapAfterAMinuteAtOneAndAHalf)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
