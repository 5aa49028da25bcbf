// How long the built `lumora` takes to end after SIGTERM (the same shutdown as
// its Quit button) in the states a quit can meet, on the current display and
// sound server, and whether anything plain is left once it has ended:
//   idle          nothing under way;
//   analysis      a meeting job comparing two one-hour tracks ("Analyzing
//                 audio similarity");
//   chunk         a chunk pass writing a chunk of 120 full-screen frames;
//   transcription a job transcribing with a base-sized speech model.
// Each state is made once, copied into a fresh data root for every run,
// reached (the run waits for its line in the program's output and a moment
// more), and ended; the time runs from the signal to the reaped process. Each
// run's line gives the time, the machine's load at the signal, and whether the
// program ended the usual way or had to leave work running (a model call) behind.
//
// Usage: scripts/with-desktop build/bench/bench_quit [--runs=N] [--busy=N] [--state=NAME] [--trace]
//   --runs=N    runs of each state (default 10).
//   --busy=N    N processes that keep a core busy each, beside the machine's own load.
//   --state=... one state only.
//   --trace     prints, for runs over 1.5 s, the program's lines after the
//               signal with their times.
#include "BusyProcesses.h"

#include "Platform/Core/FileIO.h"
#include "Security/EncryptionKeyManager.h"
#include "Security/FileEncryptor.h"
#include "Storage/ChunkScheduler.h"
#include "Storage/Database.h"
#include "Storage/FrameStore.h"
#include "Storage/Statement.h"
#include "Storage/TimeFormatting.h"
#include "Support/AudioSignal.h"
#include "Support/OrvaneFixture/OrvaneFixture.h"
#include "Support/PlantedFrames.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct State
{
    std::string name;
    // Fills a data root with what the state needs.
    std::function<void(const fs::path &dataRoot)> make;
    // The program's line that says the state is reached, and how long after it the signal comes.
    std::string line;
    std::chrono::milliseconds settle;
    // A line that says the work ended before the signal: the run then missed the state.
    std::string finished;
    bool chunkPassAtLaunch = false;
};

void insertRecording(const fs::path &dataRoot, const fs::path &micTrack, int seconds, const std::string &source)
{
    EncryptionKeyManager keys(dataRoot);
    Database database(dataRoot / "db.sqlite", keys);
    const auto start = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) - 2h;
    Statement insert(database, "INSERT INTO audioSegment (startTime, endTime, audioPath, duration, source, status, "
                               "isMeeting, meetingApp) VALUES (?, ?, ?, ?, ?, 'completed', 1, 'Zoom')");
    insert.bind(1, TimeFormatting::iso8601(start))
        .bind(2, TimeFormatting::iso8601(start + std::chrono::seconds(seconds)))
        .bind(3, micTrack.string())
        .bind(4, double(seconds))
        .bind(5, source);
    const std::int64_t recording = insert.insert();
    if (recording <= 0 || database.insertTranscriptionJob(recording, std::string("openai_whisper-base.en")) <= 0)
        throw std::runtime_error("the recording could not be stored");
}

// A speech model under the catalogue's name for base.en, run by Lumora's own
// programs, as the quit tests install it: of the base size, its calls cost
// what a real model's of the size do.
void installSpeechModel(const fs::path &dataRoot, bool baseSize)
{
    OrvaneFixtureSize size = baseSize ? OrvaneFixtureSize::base() : OrvaneFixtureSize::programTiny();
    size.vocabularySize = 51865;
    // After the start of transcript: English, transcribe, a timestamp, two
    // words, a timestamp, end of text.
    const std::vector<std::int64_t> script{50259, 50359, 50364, 464, 2068, 50414, 50257};
    OrvaneFixture::writeProgramSpeechModelFolder(dataRoot / "Models" / "Whisper" / "openai_whisper-base.en", size, script,
                                                 FixtureTokenizerSize::realWidth);
}

std::vector<State> states()
{
    std::vector<State> all;
    all.push_back({"idle", [](const fs::path &) {}, "Launch: step 12", 1000ms, ""});
    all.push_back({"analysis",
                   [](const fs::path &dataRoot) {
                       const fs::path folder = dataRoot / "audio";
                       const fs::path mic = folder / "meeting-mic.m4a";
                       const fs::path system = folder / "meeting-system.m4a";
                       for (const auto &[track, tone] : {std::pair{mic, "sine=frequency=440"}, std::pair{system, "sine=frequency=660"}})
                           if (!AudioSignal::makeRepeatedFile(track, tone, "-ac 1 -ar 48000 -c:a aac", 60))
                               throw std::runtime_error("ffmpeg could not make " + track.string());
                       EncryptionKeyManager keys(dataRoot);
                       FileEncryptor encryptor(keys);
                       encryptor.encryptFileInPlace(mic);
                       encryptor.encryptFileInPlace(system);
                       insertRecording(dataRoot, mic, 3600, "meeting:both:speakers");
                       installSpeechModel(dataRoot, false);
                   },
                   "Analyzing audio similarity", 1000ms, "AudioEchoCancellation: Analysis complete"});
    all.push_back({"chunk",
                   [](const fs::path &dataRoot) {
                       EncryptionKeyManager keys(dataRoot);
                       FileEncryptor encryptor(keys);
                       Database database(dataRoot / "db.sqlite", keys);
                       FrameStore frames(dataRoot / "frames", encryptor);
                       PlantedFrames::addFullScreenNoise(database, frames, ChunkScheduler::framesPerChunk);
                   },
                   "ChunkScheduler: Encoding chunk", 1000ms, "Successfully created chunk", true});
    all.push_back({"transcription",
                   [](const fs::path &dataRoot) {
                       const fs::path track = dataRoot / "audio" / "meeting-mic.m4a";
                       if (!AudioSignal::makeFile(track, "sine=frequency=440:duration=600", "-ac 1 -ar 16000 -c:a aac"))
                           throw std::runtime_error("ffmpeg could not make " + track.string());
                       EncryptionKeyManager keys(dataRoot);
                       FileEncryptor encryptor(keys);
                       encryptor.encryptFileInPlace(track);
                       insertRecording(dataRoot, track, 600, "microphone");
                       installSpeechModel(dataRoot, true);
                   },
                   "OrvaneEngine: Audio loaded", 1500ms, "Transcription complete"});
    return all;
}

// What is plain in the data root or the private temporary folder after a run:
// audio tracks, video chunks or decrypted copies.
std::vector<std::string> plainLeftovers(const fs::path &dataRoot)
{
    std::vector<std::string> found;
    std::error_code error;
    for (const auto &entry : fs::recursive_directory_iterator(dataRoot, error)) {
        const std::string extension = entry.path().extension().string();
        if (entry.is_regular_file() && (extension == ".m4a" || extension == ".mp4"))
            found.push_back(entry.path().string());
    }
    if (const char *runtime = std::getenv("XDG_RUNTIME_DIR"))
        for (const auto &entry : fs::directory_iterator(fs::path(runtime) / "com.lumora.Lumora", error))
            if (entry.is_regular_file() && entry.path().extension() != "")
                found.push_back(entry.path().string());
    return found;
}

struct Run
{
    double milliseconds = 0;
    double load = 0;
    bool leftWorkRunning = false;
    bool missed = false;
    bool ok = false;
};

Run runOnce(const State &state, const fs::path &made, const fs::path &folder, bool trace)
{
    const fs::path dataRoot = folder / "data";
    const fs::path config = folder / "config";
    fs::create_directories(dataRoot);
    fs::copy(made, dataRoot, fs::copy_options::recursive);
    fs::create_directories(config / "com.lumora");
    FileIO::writeFile(config / "com.lumora" / "Lumora.conf",
                      bytesOf("[General]\nhasCompletedOnboarding=true\nscreenCaptureEnabled=false\n"));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove("QT_QPA_PLATFORM");
    environment.insert("LUMORA_DATA_DIR", QString::fromStdString(dataRoot.string()));
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString(config.string()));
    environment.insert("LUMORA_CONFIG_URL", "http://127.0.0.1:9");
    // The launch's steps are printed, so that the idle state is seen reached.
    environment.insert("LUMORA_LAUNCH_STEPS", "1");
    if (state.chunkPassAtLaunch)
        environment.insert("LUMORA_CHUNK_PASS_AT_LAUNCH", "1");
    QProcess lumora;
    lumora.setProcessEnvironment(environment);
    lumora.setProcessChannelMode(QProcess::MergedChannels);
    lumora.start(QString::fromUtf8(LUMORA_BUILT_BINARY), {});
    Run run;
    if (!lumora.waitForStarted())
        return run;
    QByteArray log;
    QElapsedTimer waiting;
    waiting.start();
    while (!log.contains(state.line.c_str()) && waiting.elapsed() < 120'000 && lumora.state() == QProcess::Running)
        if (lumora.waitForReadyRead(100))
            while (lumora.canReadLine())
                log += lumora.readLine();
    if (!log.contains(state.line.c_str())) {
        std::fprintf(stderr, "%s: the state was not reached\n%s\n", state.name.c_str(), log.right(3000).constData());
        lumora.kill();
        lumora.waitForFinished();
        return run;
    }
    // The lines from here on, each with its time since the signal (before it, negative).
    const auto signalled = std::chrono::steady_clock::now() + state.settle;
    const auto since = [signalled] {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - signalled).count();
    };
    std::string timed;
    const auto readLines = [&] {
        while (lumora.canReadLine()) {
            const QByteArray line = lumora.readLine();
            log += line;
            char stamp[32];
            std::snprintf(stamp, sizeof stamp, "  %6.0f ms  ", since());
            timed += stamp + line.trimmed().toStdString() + "\n";
        }
    };
    while (std::chrono::steady_clock::now() < signalled && lumora.state() == QProcess::Running) {
        lumora.waitForReadyRead(5);
        readLines();
    }
    run.load = machineLoad();
    ::kill(pid_t(lumora.processId()), SIGTERM);
    while (lumora.state() != QProcess::NotRunning && since() < 20'000) {
        lumora.waitForReadyRead(5);
        readLines();
    }
    const bool finished = lumora.state() == QProcess::NotRunning || lumora.waitForFinished(100);
    run.milliseconds = since();
    log += lumora.readAll();
    if (trace && run.milliseconds > 1500)
        std::printf("%s", timed.c_str());
    if (!finished) {
        lumora.kill();
        lumora.waitForFinished();
    }
    run.leftWorkRunning = log.contains("work still running ends with the process");
    run.missed = !state.finished.empty() && log.contains(state.finished.c_str());
    const std::vector<std::string> plain = plainLeftovers(dataRoot);
    for (const std::string &file : plain)
        std::fprintf(stderr, "%s: left plain: %s\n", state.name.c_str(), file.c_str());
    run.ok = finished && lumora.exitCode() == 0 && plain.empty();
    return run;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    int runs = 10;
    int busy = 0;
    std::string only;
    bool trace = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.starts_with("--runs="))
            runs = std::stoi(argument.substr(7));
        else if (argument.starts_with("--busy="))
            busy = std::stoi(argument.substr(7));
        else if (argument.starts_with("--state="))
            only = argument.substr(8);
        else if (argument == "--trace")
            trace = true;
    }
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "bench_quit needs a display and a sound server: run it under scripts/with-desktop\n");
        return 1;
    }
    const BusyProcesses load(busy);
    QTemporaryDir scratch;
    int failures = 0;
    for (const State &state : states()) {
        if (!only.empty() && state.name != only)
            continue;
        const fs::path made = fs::path(scratch.path().toStdString()) / ("made-" + state.name);
        fs::create_directories(made);
        state.make(made);
        std::vector<double> times;
        int over = 0;
        for (int i = 0; i < runs; ++i) {
            const fs::path folder = fs::path(scratch.path().toStdString()) / (state.name + "-" + std::to_string(i));
            const Run run = runOnce(state, made, folder, trace);
            fs::remove_all(folder);
            std::printf("%-13s run %2d: %7.0f ms  load %5.1f  %s%s%s\n", state.name.c_str(), i, run.milliseconds,
                        run.load, run.leftWorkRunning ? "work left running" : "ended the usual way",
                        run.missed ? "  (the work had ended before the signal)" : "", run.ok ? "" : "  FAILED (see above)");
            std::fflush(stdout);
            failures += run.ok ? 0 : 1;
            times.push_back(run.milliseconds);
            over += run.milliseconds > 2500 ? 1 : 0;
        }
        std::sort(times.begin(), times.end());
        if (!times.empty())
            std::printf("%-13s min %5.0f  median %5.0f  max %5.0f ms; %d of %d over 2.5 s\n", state.name.c_str(),
                        times.front(), times[times.size() / 2], times.back(), over, int(times.size()));
        fs::remove_all(made);
    }
    return failures == 0 ? 0 : 1;
}
