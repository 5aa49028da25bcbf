// A meeting's two audio tracks: the microphone and the system audio recorded
// for 2 minutes beside two players (one on the microphone's sink, one on the
// default sink). Prints the recording's CPU share of one core (target: at most
// 3 %), each track's length against the wall time it ran (target: within
// 0.2 %), and the megabytes per hour of both tracks. Runs on the sound server
// of scripts/with-desktop (its default source is the monitor of a null sink
// that the microphone's player plays into).
#include "Capture/MicrophoneCapture.h"
#include "Capture/SystemAudioCapture.h"
#include "Platform/Media/AudioDecoder.h"
#include "Platform/Services/PulseAudio/PulseConnection.h"
#include "Support/AudioSignal.h"
#include "Support/PaplayPlayer.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int recordSeconds = 120;

double processCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each thread's CPU seconds so far, by thread id, with the thread's name:
// where the recording's share goes (the sound server's loop, each queue).
struct ThreadCpu
{
    std::string name;
    double seconds = 0;
};
std::map<int, ThreadCpu> threadCpuSeconds()
{
    std::map<int, ThreadCpu> threads;
    const double ticks = double(sysconf(_SC_CLK_TCK));
    for (const auto &entry : fs::directory_iterator("/proc/self/task")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        // After the name: state, then 10 fields up to utime and stime.
        std::istringstream fields(line.substr(close + 2));
        std::string field;
        for (int i = 0; i < 11; ++i)
            fields >> field;
        double user = 0, system = 0;
        fields >> user >> system;
        threads[std::stoi(entry.path().filename().string())] = {line.substr(open + 1, close - open - 1),
                                                                 (user + system) / ticks};
    }
    return threads;
}

// Seconds of audio in a track, counted by decoding it.
double decodedSeconds(const fs::path &track)
{
    AudioDecoder decoder(track, AudioFormat{48000, 1});
    std::vector<float> block(48000);
    std::size_t frames = 0;
    while (const std::size_t read = decoder.read(block))
        frames += read;
    return double(frames) / 48000;
}

// Serves the main thread's events (the sound server's subscription events
// among them) for a while, sleeping between them.
void runEvents(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

struct Results
{
    double cpuShare = -1;
    double micLength = 0, micWall = 0;
    double systemLength = 0, systemWall = 0;
    double megabytesPerHour = 0;
    // Each busy thread's share of one core over the recording.
    std::vector<std::pair<std::string, double>> threadShares;
} results;

void BM_RecordBothTracksBesideTwoPlayers(benchmark::State &state)
{
    int argc = 1;
    char name[] = "bench_audio_capture";
    char *argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    const auto connection = PulseConnection::open();
    const auto sink = connection ? connection->defaultSink() : std::nullopt;
    const auto source = connection ? connection->defaultSource() : std::nullopt;
    std::optional<PulseSink> microphoneSink;
    if (source && source->monitorOfSink) {
        for (const PulseSink &candidate : connection->sinks())
            if (candidate.index == *source->monitorOfSink)
                microphoneSink = candidate;
    }
    if (!sink || !microphoneSink) {
        state.SkipWithError("needs a sound server whose default source monitors a sink (run under scripts/with-desktop)");
        return;
    }
    const fs::path folder = fs::temp_directory_path() / ("lumora-bench-audio-capture-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    for (const auto &[file, frequency] : {std::pair{"440.wav", 440}, std::pair{"1000.wav", 1000}}) {
        const std::string tone = "sine=frequency=" + std::to_string(frequency) +
                                 ":duration=" + std::to_string(recordSeconds + 10) + ":sample_rate=48000";
        if (!AudioSignal::makeFile(folder / file, tone, "-ac 1")) {
            state.SkipWithError("ffmpeg could not make the players' tones");
            fs::remove_all(folder);
            return;
        }
    }

    for (auto _ : state) {
        PaplayPlayer microphonePlayer(folder / "440.wav", microphoneSink->name);
        PaplayPlayer systemPlayer(folder / "1000.wav", sink->name);
        runEvents(500);

        MicrophoneCapture microphone({connection});
        SystemAudioCapture systemAudio({connection});
        microphone.setupMicCapture(folder / "mic.m4a");
        systemAudio.setupSystemAudioFile(folder / "system.m4a");
        systemAudio.setupSystemAudioCapture();
        const auto threadsBefore = threadCpuSeconds();
        const double cpuBefore = processCpuSeconds();
        const auto wallStart = std::chrono::steady_clock::now();
        microphone.start();
        const auto micStart = std::chrono::steady_clock::now();
        systemAudio.start();
        const auto systemStart = std::chrono::steady_clock::now();
        runEvents(recordSeconds * 1000);
        systemAudio.stop();
        results.systemWall = secondsSince(systemStart);
        microphone.stop();
        results.micWall = secondsSince(micStart);
        const double wall = secondsSince(wallStart);
        results.cpuShare = (processCpuSeconds() - cpuBefore) / wall;
        for (const auto &[id, thread] : threadCpuSeconds()) {
            const auto before = threadsBefore.find(id);
            const double seconds = thread.seconds - (before == threadsBefore.end() ? 0 : before->second.seconds);
            if (seconds > 0)
                results.threadShares.emplace_back(thread.name + " " + std::to_string(id), seconds / wall);
        }
        state.SetIterationTime(secondsSince(wallStart));
    }
    results.micLength = decodedSeconds(folder / "mic.m4a");
    results.systemLength = decodedSeconds(folder / "system.m4a");
    const double bytes = double(fs::file_size(folder / "mic.m4a") + fs::file_size(folder / "system.m4a"));
    results.megabytesPerHour = bytes / 1e6 * 3600 / results.micWall;
    state.counters["cpu_share"] = results.cpuShare;
    fs::remove_all(folder);
}
BENCHMARK(BM_RecordBothTracksBesideTwoPlayers)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (results.cpuShare < 0)
        return 0;
    const auto deviation = [](double length, double wall) { return 100 * (length - wall) / wall; };
    std::printf("CPU: %.2f %% of one core (target <= 3 %%)\n", 100 * results.cpuShare);
    std::printf("microphone track: %.3f s for %.3f s of wall time (%+.3f %%, target within 0.2 %%)\n",
                results.micLength, results.micWall, deviation(results.micLength, results.micWall));
    std::printf("system track: %.3f s for %.3f s of wall time (%+.3f %%, target within 0.2 %%)\n",
                results.systemLength, results.systemWall, deviation(results.systemLength, results.systemWall));
    std::printf("both tracks: %.1f MB per hour\n", results.megabytesPerHour);
    for (const auto &[thread, share] : results.threadShares)
        std::printf("  thread %s: %.2f %% of one core\n", thread.c_str(), 100 * share);
    return 0;
}
