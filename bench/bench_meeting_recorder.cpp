// The meeting recorder's stop: how long it holds the main thread, and how long
// and how much memory it takes from the stop until both tracks of a 60-minute
// recording are sealed. Targets: the stop within 20 ms; sealed within 2 s with
// a peak of at most three times the tracks' size.
//
// A real recording runs on a private sound server; just before its stop, each
// track's path is given an hour-long track (made once with the ffmpeg command
// under the build tree), so the sealing reads what an hour's recording leaves.
// The writers keep writing into the files they opened, which the swap unlinks.
#include "Capture/MeetingAudioCaptureManager.h"
#include "OCR/TranscriptionQueue.h"
#include "Platform/Core/Console.h"
#include "Platform/Core/UserDefaults.h"
#include "Security/EncryptionKeyManager.h"
#include "Security/FileEncryptor.h"
#include "Storage/Database.h"
#include "Support/PulseAudioServer.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

const fs::path audioDir = LUMORA_BENCH_AUDIO_DIR;

// An hour of pink noise as a fragmented AAC track like the recorder's.
fs::path hourTrack(int channels)
{
    const fs::path path = audioDir / ("hour-" + std::to_string(channels) + "ch.m4a");
    if (fs::exists(path))
        return path;
    fs::create_directories(audioDir);
    const fs::path partial = path.string() + ".partial.m4a";
    const std::string command = "ffmpeg -nostdin -loglevel error -y -f lavfi -i anoisesrc=d=3600:c=pink:a=0.2 -ac " +
                                std::to_string(channels) + " -ar 48000 -c:a aac -b:a " +
                                std::to_string(64 * channels) +
                                "k -movflags +frag_keyframe+empty_moov+default_base_moof -frag_duration 1000000 '" +
                                partial.string() + "'";
    if (std::system(command.c_str()) != 0)
        return {};
    fs::rename(partial, path);
    return path;
}

// "VmRSS" or "VmHWM" of this process, in bytes.
std::size_t memoryField(const std::string &name)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(name + ":", 0) == 0)
            return std::stoull(line.substr(name.size() + 1)) * 1024;
    return 0;
}

void resetPeakMemory()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

void runEvents(int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

void BM_StopAndSealHourLongRecording(benchmark::State &state)
{
    int argc = 1;
    char name[] = "bench";
    char *argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    PulseAudioServer server;
    if (!server.isRunning()) {
        state.SkipWithError(server.error().c_str());
        return;
    }
    const fs::path micHour = hourTrack(1);
    const fs::path systemHour = hourTrack(2);
    if (micHour.empty() || systemHour.empty()) {
        state.SkipWithError("the ffmpeg command could not make the hour-long tracks");
        return;
    }
    const double tracksBytes = double(fs::file_size(micHour) + fs::file_size(systemHour));

    const fs::path root = fs::temp_directory_path() / ("lumora-bench-recorder-" + std::to_string(::getpid()));
    fs::create_directories(root);
    Console::setSink([](const std::string &) {});
    double stopSeconds = 0, sealSeconds = 0, peakRatio = 0, worstStop = 0, worstSeal = 0, worstPeak = 0;
    {
        EncryptionKeyManager keys(root);
        FileEncryptor encryptor(keys);
        Database database(root / "db.sqlite", keys);
        TranscriptionQueue queue(database);
        UserDefaults defaults((root / "settings.ini").string());
        defaults.set("audioCaptureSource", "both");
        MeetingAudioCaptureManager::Options options;
        options.store = [&] { return MeetingAudioCaptureManager::Store{&database, &queue, &encryptor, root / "audio"}; };
        options.defaults = &defaults;
        options.soundServer = server.connectionOptions();
        MeetingAudioCaptureManager recorder(std::move(options));

        for (auto _ : state) {
            recorder.startMeetingRecording("Bench");
            const fs::path micPath = *recorder.currentMicAudioPath();
            const fs::path systemPath = *recorder.currentSystemAudioPath();
            runEvents(1500);
            fs::copy_file(micHour, micPath.string() + ".hour");
            fs::copy_file(systemHour, systemPath.string() + ".hour");
            fs::rename(micPath.string() + ".hour", micPath);
            fs::rename(systemPath.string() + ".hour", systemPath);
            const std::size_t before = memoryField("VmRSS");
            resetPeakMemory();

            const auto stopped = std::chrono::steady_clock::now();
            recorder.stopMeetingRecording();
            const auto returned = std::chrono::steady_clock::now();
            recorder.waitForSealing();
            const auto sealed = std::chrono::steady_clock::now();

            const double stop = std::chrono::duration<double>(returned - stopped).count();
            const double seal = std::chrono::duration<double>(sealed - stopped).count();
            const double peak = double(memoryField("VmHWM") - std::min(before, memoryField("VmHWM"))) / tracksBytes;
            if (!fs::exists(micPath.string() + ".enc") || !fs::exists(systemPath.string() + ".enc") ||
                fs::exists(micPath) || fs::exists(systemPath)) {
                state.SkipWithError("the tracks were not sealed");
                break;
            }
            state.SetIterationTime(stop);
            stopSeconds += stop;
            sealSeconds += seal;
            peakRatio += peak;
            worstStop = std::max(worstStop, stop);
            worstSeal = std::max(worstSeal, seal);
            worstPeak = std::max(worstPeak, peak);
            fs::remove(micPath.string() + ".enc");
            fs::remove(systemPath.string() + ".enc");
        }
    }
    Console::setSink({});
    fs::remove_all(root);

    const double runs = double(state.iterations());
    state.counters["stop_ms"] = 1000 * stopSeconds / runs;
    state.counters["stop_worst_ms"] = 1000 * worstStop;
    state.counters["sealed_s"] = sealSeconds / runs;
    state.counters["sealed_worst_s"] = worstSeal;
    state.counters["peak_x_tracks"] = peakRatio / runs;
    state.counters["peak_worst_x_tracks"] = worstPeak;
    state.counters["tracks_MB"] = tracksBytes / 1e6;
    state.SetLabel(std::string("targets: stop <= 20 ms, sealed <= 2 s, peak <= 3x tracks") +
                   (worstStop <= 0.020 && worstSeal <= 2.0 && worstPeak <= 3.0 ? " (met)" : " (MISSED)"));
}
BENCHMARK(BM_StopAndSealHourLongRecording)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
