// How long the built `lumora` takes to end after SIGTERM (the same shutdown as
// its Quit button) in the states a quit can meet, on the current display and
// sound server, and whether anything plain is left once it has ended:
//   idle          nothing under way;
//   meeting       ten seconds into a meeting's recording (a meeting page in
//                 front, screen capture on);
//   analysis      a meeting job comparing two one-hour tracks ("Analyzing
//                 audio similarity");
//   chunk         a chunk pass writing a chunk of 120 full-screen frames;
//   transcription a job transcribing with a base-sized speech model.
// Each state is made once, copied into a fresh data root for every run,
// reached (the run waits for its line in the program's output and a moment
// more), and ended; the time runs from the signal to the reaped process. Each
// run's line gives the time, the machine's load at the signal, and whether the
// program ended with nothing left or left work (a model call still running,
// a track left plain for the next start) behind. A track left plain must be
// named in the log as left for the next start.
//
// The "after a meeting" series then quits many times over one data root, each
// start recording a meeting for a few seconds before the signal, and counts
// crashes (an end by a signal), hangs (not gone 20 s after the signal), core
// files, and plain tracks that the log does not name as left for the next
// start (which seals them).
//
// Usage: scripts/with-desktop build/bench/bench_quit [--runs=N] [--busy=N[,N...]] [--state=NAME]
//                                                  [--after-meeting=N] [--trace]
//   --runs=N          runs of each state (default 5).
//   --busy=N,...      the whole set beside N processes that keep a core busy
//                     each (beside the machine's own load), once per count
//                     (default 0: none); e.g. --busy=8,30.
//   --state=...       one state only ("none": only the after-meeting series).
//   --after-meeting=N quits in the after-meeting series (default 0: none).
//   --trace           prints, for runs over 1.5 s, the program's lines after the
//                     signal with their times.
#include "BusyProcesses.h"

#include "Platform/Core/ConfinedFolder.h"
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

#include <sys/resource.h>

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
    // Screen capture on, with a meeting page in front: a meeting is recorded.
    bool meeting = false;
};

// The page whose window title says a meeting is under way, brought to the
// front while the object lives.
const QString meetTitle = QStringLiteral("Meet - abc-defg-hij - Google Chrome");

class MeetingWindow
{
public:
    MeetingWindow()
    {
        m_window.start("xterm", {"-class", "Google-chrome", "-T", meetTitle, "-e", "sleep", "3600"});
        m_window.waitForStarted();
        raise();
    }
    ~MeetingWindow()
    {
        m_window.kill();
        m_window.waitForFinished();
    }
    MeetingWindow(const MeetingWindow &) = delete;
    MeetingWindow &operator=(const MeetingWindow &) = delete;

    void raise()
    {
        const auto shown = [] {
            return QProcess::execute("sh", {"-c", "xdotool search --name \"$0\" >/dev/null", meetTitle}) == 0;
        };
        for (int tries = 0; tries < 100 && !shown(); ++tries)
            std::this_thread::sleep_for(100ms);
        QProcess::execute("xdotool", {"search", "--name", meetTitle, "windowactivate"});
    }

private:
    QProcess m_window;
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
    all.push_back({"meeting", [](const fs::path &) {}, "MeetingAudioCaptureManager: Recording started", 10'000ms, "",
                   false, true});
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
                       encryptor.sealInFolder(ConfinedFolder(mic.parent_path()), mic.filename());
                       encryptor.sealInFolder(ConfinedFolder(system.parent_path()), system.filename());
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
                       encryptor.sealInFolder(ConfinedFolder(track.parent_path()), track.filename());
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
    bool leftWork = false;
    bool missed = false;
    bool reached = false;
    bool crashed = false; // ended by a signal
    bool hung = false;    // not gone 20 s after the signal
    int exitCode = 0;
    // Plain tracks and copies left that the log does not name as left for the next start.
    std::vector<std::string> unnamedPlain;
    int namedLeft = 0;
    bool ok = false;
};

// The file names that the log says are left plain for the next start.
std::vector<std::string> namedAsLeft(const QByteArray &log)
{
    static const QByteArray marker = "Audio file left for the next launch to encrypt: ";
    std::vector<std::string> names;
    for (const QByteArray &line : log.split('\n'))
        if (const qsizetype at = line.indexOf(marker); at >= 0)
            names.push_back(line.mid(at + marker.size()).split(' ').front().trimmed().toStdString());
    return names;
}

void writeSettings(const fs::path &config, bool capture)
{
    fs::create_directories(config / "com.lumora");
    FileIO::writeFile(config / "com.lumora" / "Lumora.conf",
                      bytesOf(std::string("[General]\nhasCompletedOnboarding=true\nscreenCaptureEnabled=") +
                              (capture ? "true" : "false") + "\n"));
}

// Starts `lumora` on `dataRoot`, waits for the state's line and its settling
// time, sends SIGTERM and follows the process until it is gone.
Run runOnce(const State &state, const fs::path &dataRoot, const fs::path &config, bool trace)
{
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
    run.reached = true;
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
        run.hung = true;
        std::fprintf(stderr, "%s: still running 20 s after the signal\n%s\n", state.name.c_str(),
                     log.right(3000).constData());
        lumora.kill();
        lumora.waitForFinished();
    } else {
        run.crashed = lumora.exitStatus() == QProcess::CrashExit;
        run.exitCode = lumora.exitCode();
        if (run.crashed)
            std::fprintf(stderr, "%s: ended by signal %d\n%s\n", state.name.c_str(), run.exitCode,
                         log.right(3000).constData());
    }
    run.leftWork = log.contains("shutdown complete; work left");
    run.missed = !state.finished.empty() && log.contains(state.finished.c_str());
    const std::vector<std::string> named = namedAsLeft(log);
    run.namedLeft = int(named.size());
    for (const std::string &file : plainLeftovers(dataRoot))
        if (std::find(named.begin(), named.end(), fs::path(file).filename().string()) == named.end()) {
            run.unnamedPlain.push_back(file);
            std::fprintf(stderr, "%s: left plain and not named in the log: %s\n", state.name.c_str(), file.c_str());
        }
    run.ok = finished && !run.crashed && run.exitCode == 0 && run.unnamedPlain.empty();
    return run;
}

// Core files written since `since` where a crash of the program would leave
// one: its working folder and the data root.
int coreFilesSince(const std::vector<fs::path> &folders, fs::file_time_type since)
{
    int count = 0;
    std::error_code error;
    for (const fs::path &folder : folders)
        for (const auto &entry : fs::directory_iterator(folder, error))
            if (entry.path().filename().string().starts_with("core") && entry.is_regular_file(error) &&
                entry.last_write_time(error) >= since)
                ++count;
    return count;
}

struct Figures
{
    std::vector<double> times;
    std::vector<double> loads;
};

void printFigures(const std::string &name, int busy, Figures figures)
{
    if (figures.times.empty())
        return;
    std::sort(figures.times.begin(), figures.times.end());
    std::sort(figures.loads.begin(), figures.loads.end());
    const auto over = std::count_if(figures.times.begin(), figures.times.end(), [](double ms) { return ms > 2500; });
    std::printf("%-13s beside %2d busy: median %5.0f  max %5.0f ms (min %5.0f); load %.1f-%.1f; %d of %d over 2.5 s\n",
                name.c_str(), busy, figures.times[figures.times.size() / 2], figures.times.back(), figures.times.front(),
                figures.loads.front(), figures.loads.back(), int(over), int(figures.times.size()));
    std::fflush(stdout);
}

// Quits over one data root, each a few seconds into a meeting's recording.
int afterMeetingSeries(int quits, int busy, const fs::path &scratch, bool trace)
{
    const fs::path dataRoot = scratch / "after-meeting" / "data";
    const fs::path config = scratch / "after-meeting" / "config";
    fs::create_directories(dataRoot);
    writeSettings(config, true);
    const State state{"after-meeting", [](const fs::path &) {}, "MeetingAudioCaptureManager: Recording started", 3000ms,
                      "", false, true};
    MeetingWindow window;
    const auto started = fs::file_time_type::clock::now();
    Figures figures;
    int crashes = 0, hangs = 0, unnamed = 0, failed = 0, unreached = 0, namedLeft = 0, leftWork = 0;
    for (int i = 0; i < quits; ++i) {
        window.raise();
        const Run run = runOnce(state, dataRoot, config, trace);
        if (!run.reached) {
            ++unreached;
            continue;
        }
        figures.times.push_back(run.milliseconds);
        figures.loads.push_back(run.load);
        crashes += run.crashed ? 1 : 0;
        hangs += run.hung ? 1 : 0;
        unnamed += int(run.unnamedPlain.size());
        namedLeft += run.namedLeft;
        leftWork += run.leftWork ? 1 : 0;
        failed += run.ok ? 0 : 1;
        std::printf("after-meeting run %2d: %7.0f ms  load %5.1f  %s%s\n", i, run.milliseconds, run.load,
                    run.leftWork ? "work left" : "nothing left", run.ok ? "" : "  FAILED (see above)");
        std::fflush(stdout);
    }
    const int cores = coreFilesSince({fs::current_path(), dataRoot}, started);
    printFigures("after-meeting", busy, figures);
    std::printf("after-meeting beside %2d busy: %d quits, %d crashes, %d hangs, %d core files, %d tracks named as left "
                "for the next start (%d quits left work), %d plain files not named, %d starts without a recording\n",
                busy, int(figures.times.size()), crashes, hangs, cores, namedLeft, leftWork, unnamed, unreached);
    // What the quits named as left is sealed by the next start: one more
    // start, without a meeting, is given a few seconds for it.
    writeSettings(config, false);
    const State next{"next-start", [](const fs::path &) {}, "Launch: step 12", 5000ms, ""};
    const Run sealing = runOnce(next, dataRoot, config, trace);
    const std::size_t plainAfter = plainLeftovers(dataRoot).size();
    std::printf("after-meeting beside %2d busy: the next start ends in %.0f ms, %zu plain files left after it\n", busy,
                sealing.milliseconds, plainAfter);
    std::fflush(stdout);
    return failed + cores + unreached + int(plainAfter) + (sealing.ok ? 0 : 1);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    int runs = 5;
    std::vector<int> busyCounts{0};
    std::string only;
    int afterMeeting = 0;
    bool trace = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.starts_with("--runs=")) {
            runs = std::stoi(argument.substr(7));
        } else if (argument.starts_with("--busy=")) {
            busyCounts.clear();
            for (const QString &count : QString::fromStdString(argument.substr(7)).split(',', Qt::SkipEmptyParts))
                busyCounts.push_back(count.toInt());
        } else if (argument.starts_with("--state=")) {
            only = argument.substr(8);
        } else if (argument.starts_with("--after-meeting=")) {
            afterMeeting = std::stoi(argument.substr(16));
        } else if (argument == "--trace") {
            trace = true;
        }
    }
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "bench_quit needs a display and a sound server: run it under scripts/with-desktop\n");
        return 1;
    }
    // A crash leaves a core file for the series to count, where the limits allow one.
    rlimit cores{};
    if (::getrlimit(RLIMIT_CORE, &cores) == 0) {
        cores.rlim_cur = cores.rlim_max;
        ::setrlimit(RLIMIT_CORE, &cores);
    }
    if (cores.rlim_cur == 0)
        std::printf("core files cannot be written here (their limit is 0): crashes are counted by their signal\n");
    QTemporaryDir scratchFolder;
    const fs::path scratch = scratchFolder.path().toStdString();
    std::printf("%u cores; load before the busy loops %.1f\n", std::thread::hardware_concurrency(), machineLoad());
    int failures = 0;
    // Each state is made once for every busy count.
    std::vector<State> chosen;
    for (const State &state : states())
        if (only.empty() || state.name == only)
            chosen.push_back(state);
    for (const State &state : chosen) {
        const fs::path made = scratch / ("made-" + state.name);
        fs::create_directories(made);
        state.make(made);
    }
    for (const int busy : busyCounts) {
        const BusyProcesses load(busy);
        // The busy loops' own load builds up over the load average's minute.
        if (busy > 0)
            std::this_thread::sleep_for(20s);
        for (const State &state : chosen) {
            std::optional<MeetingWindow> window;
            if (state.meeting)
                window.emplace();
            Figures figures;
            for (int i = 0; i < runs; ++i) {
                const fs::path folder = scratch / (state.name + "-" + std::to_string(i));
                const fs::path dataRoot = folder / "data";
                fs::create_directories(dataRoot);
                fs::copy(scratch / ("made-" + state.name), dataRoot, fs::copy_options::recursive);
                writeSettings(folder / "config", state.meeting);
                if (window)
                    window->raise();
                const Run run = runOnce(state, dataRoot, folder / "config", trace);
                fs::remove_all(folder);
                std::printf("%-13s beside %2d busy, run %2d: %7.0f ms  load %5.1f  %s%s%s\n", state.name.c_str(),
                            busy, i, run.milliseconds, run.load, run.leftWork ? "work left" : "nothing left",
                            run.missed ? "  (the work had ended before the signal)" : "",
                            run.ok ? "" : "  FAILED (see above)");
                std::fflush(stdout);
                failures += run.ok ? 0 : 1;
                if (run.reached) {
                    figures.times.push_back(run.milliseconds);
                    figures.loads.push_back(run.load);
                }
            }
            printFigures(state.name, busy, figures);
        }
        if (afterMeeting > 0)
            failures += afterMeetingSeries(afterMeeting, busy, scratch, trace);
    }
    return failures == 0 ? 0 : 1;
}
