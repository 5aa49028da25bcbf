#include "AppTestSupport.h"

#include "Platform/Core/Crypto.h"
#include "Platform/Core/FileIO.h"
#include "Security/FileEncryptor.h"
#include "Support/AudioSignal.h"
#include "Support/PulseAudioServer.h"
#include "Support/SealedTrack.h"
#include "Support/SmallFileSystem.h"

#include <QElapsedTimer>
#include <QProcess>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const QString meetTitle = QStringLiteral("Meet - abc-defg-hij - Google Chrome");

// The recording's row and jobs as an outside reader sees them: the store
// opened on its own with the key file.
struct StoredRecording
{
    std::string status, meetingApp, source, audioPath;
    long long isMeeting = -1;
    double duration = -1;
    long long jobs = -1;
};

std::optional<StoredRecording> readRecording(const fs::path &dataRoot)
{
    sqlite3 *opened = nullptr;
    if (sqlite3_open_v2((dataRoot / "db.sqlite").c_str(), &opened, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(opened);
        return std::nullopt;
    }
    std::unique_ptr<sqlite3, int (*)(sqlite3 *)> db(opened, sqlite3_close);
    const std::string pragma = "PRAGMA key = \"x'" + Crypto::toHex(FileIO::readFile(dataRoot / ".encryption_key", UINT64_MAX)) + "'\";";
    sqlite3_exec(db.get(), pragma.c_str(), nullptr, nullptr, nullptr);
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db.get(),
                           "SELECT status, meetingApp, source, audioPath, isMeeting, duration, "
                           "(SELECT COUNT(*) FROM transcriptionJob j WHERE j.audioSegmentId = a.id) "
                           "FROM audioSegment a ORDER BY id DESC LIMIT 1",
                           -1, &statement, nullptr) != SQLITE_OK)
        return std::nullopt;
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)> finalizer(statement, sqlite3_finalize);
    if (sqlite3_step(statement) != SQLITE_ROW)
        return std::nullopt;
    const auto text = [&](int column) {
        const auto *value = sqlite3_column_text(statement, column);
        return value ? std::string(reinterpret_cast<const char *>(value)) : std::string();
    };
    StoredRecording recording;
    recording.status = text(0);
    recording.meetingApp = text(1);
    recording.source = text(2);
    recording.audioPath = text(3);
    recording.isMeeting = sqlite3_column_int64(statement, 4);
    recording.duration = sqlite3_column_double(statement, 5);
    recording.jobs = sqlite3_column_int64(statement, 6);
    return recording;
}

std::string joined(const std::vector<fs::path> &paths)
{
    std::string text;
    for (const fs::path &path : paths)
        text += path.string() + "\n";
    return text;
}

// A child process started with the test's environment, ended when it goes.
class Child
{
public:
    Child(const QString &program, const QStringList &arguments,
          const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
    {
        m_process.setProcessEnvironment(environment);
        m_process.start(program, arguments);
        m_process.waitForStarted(5000);
    }
    ~Child() { end(SIGTERM); }

    void end(int signal)
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(m_process.processId()), signal);
        if (!m_process.waitForFinished(20000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
        collect();
    }
    bool hasEnded() const { return m_process.state() == QProcess::NotRunning; }
    // Sends `signal`; how long the process took to end, or none when it still
    // runs after `limit` (it is then ended as end() ends it).
    std::optional<std::chrono::milliseconds> endWithin(int signal, std::chrono::milliseconds limit)
    {
        QElapsedTimer ending;
        ending.start();
        ::kill(pid_t(m_process.processId()), signal);
        const bool ended = m_process.waitForFinished(int(limit.count()));
        const auto took = std::chrono::milliseconds(ending.elapsed());
        collect();
        if (!ended) {
            end(SIGKILL);
            return std::nullopt;
        }
        return took;
    }

    // Waits, running the test's events, until the standard output holds `line`.
    bool waitForLine(const QString &line, int milliseconds)
    {
        return waitUntil(
            [&] {
                collect();
                return m_output.contains(line);
            },
            milliseconds);
    }
    int countLines(const QString &start)
    {
        collect();
        int count = 0;
        for (const QString &line : m_output.split('\n'))
            count += line.startsWith(start) ? 1 : 0;
        return count;
    }
    std::string log()
    {
        collect();
        return (m_output + "\n--- standard error ---\n" + m_errors).toStdString();
    }
    // Whether either output holds `text` anywhere.
    bool said(const QString &text)
    {
        collect();
        return m_output.contains(text) || m_errors.contains(text);
    }

private:
    void collect()
    {
        m_output += QString::fromUtf8(m_process.readAllStandardOutput());
        m_errors += QString::fromUtf8(m_process.readAllStandardError());
    }

    QProcess m_process;
    QString m_output;
    QString m_errors;
};

// A data root and settings for `lumora` with capture on, on a sound server of
// its own (PULSE_SERVER), with a meeting page in the front.
class MeetingEndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "needs a display (run under scripts/with-desktop)";
        if (!server.isRunning())
            GTEST_SKIP() << server.error();
        for (const char *tool : {"espeak-ng", "paplay", "xterm"})
            if (QProcess::execute("sh", {"-c", QString("command -v %1 >/dev/null").arg(tool)}) != 0)
                GTEST_SKIP() << tool << " is not installed (scripts/install-deps)";
        realDisplay.unset("QT_QPA_PLATFORM");
        application = makeApplication(false);
        fs::create_directories(config / "com.lumora");
        FileIO::writeFile(config / "com.lumora" / "Lumora.conf",
                          bytesOf("[General]\nhasCompletedOnboarding=true\nscreenCaptureEnabled=true\n"));
        environment.remove("QT_QPA_PLATFORM");
        environment.insert("LUMORA_DATA_DIR", QString::fromStdString(dataRoot.string()));
        environment.insert("XDG_CONFIG_HOME", QString::fromStdString(config.string()));
        environment.insert("OMP_THREAD_LIMIT", "1");
        // Two voices, so that each track can be told by its own speech.
        speak(home.path() / "mine.wav", "en",
              "Good morning everyone. Let me share the quarterly numbers for the lighthouse project. "
              "Revenue grew by twelve percent, and the harbour office opened two new lines. "
              "Next week we will review the budget for the coastal survey in detail.");
        speak(home.path() / "theirs.wav", "en+f3",
              "Thank you. The survey team finished the northern shore last Friday. "
              "We still need the boats for the southern bay, and the weather looks fine for Tuesday. "
              "Please send the charts to the whole group before the meeting ends.");
    }

    void speak(const fs::path &file, const QString &voice, const QString &text)
    {
        ASSERT_EQ(QProcess::execute("espeak-ng", {"-v", voice, "-s", "140", "-w", QString::fromStdString(file.string()),
                                                  text}),
                  0);
    }

    std::unique_ptr<Child> startLumora()
    {
        return std::make_unique<Child>(QString::fromStdString(lumoraBinary()), QStringList{}, environment);
    }

    // The meeting page comes to the front.
    std::unique_ptr<Child> openMeetingWindow()
    {
        auto window = std::make_unique<Child>("xterm", QStringList{"-class", "Google-chrome", "-T", meetTitle, "-e",
                                                                    "sleep", "600"});
        waitUntil([] { return QProcess::execute("xdotool", {"search", "--name", meetTitle}) == 0; }, 10000);
        QProcess::execute("xdotool", {"search", "--name", meetTitle, "windowactivate"});
        return window;
    }

    // The speech plays into the microphone's sink and into the default sink.
    std::pair<std::unique_ptr<Child>, std::unique_ptr<Child>> playSpeech()
    {
        return {std::make_unique<Child>("paplay", QStringList{"--device=mic_sink",
                                                               QString::fromStdString((home.path() / "mine.wav").string())}),
                std::make_unique<Child>("paplay", QStringList{"--device=meeting_sink",
                                                               QString::fromStdString((home.path() / "theirs.wav").string())})};
    }

    // The plain tracks of the recording in the store, the microphone's first.
    std::vector<fs::path> recordedTracks()
    {
        const auto recording = readRecording(dataRoot);
        if (!recording || !recording->audioPath.ends_with("-mic.m4a"))
            return {};
        const std::string stem = recording->audioPath.substr(0, recording->audioPath.size() - 8);
        return {recording->audioPath, stem + "-system.m4a"};
    }

    // The launch after a quit: whatever that left, the recording ends up
    // completed with one job, and no plain track remains.
    void expectTheNextLaunchToFinishTheRecording()
    {
        auto nextLaunch = startLumora();
        EXPECT_TRUE(waitUntil(
            [&] {
                const auto recording = readRecording(dataRoot);
                return recording && recording->status == "completed" && plainAudioBelow(dataRoot).empty();
            },
            60000))
            << joined(plainAudioBelow(dataRoot)) << nextLaunch->log();
        nextLaunch->end(SIGTERM);
        const auto recording = readRecording(dataRoot);
        ASSERT_TRUE(recording);
        EXPECT_EQ(recording->status, "completed");
        EXPECT_EQ(recording->jobs, 1);
        EXPECT_EQ(joined(plainAudioBelow(dataRoot)), "");
    }

    void expectSealedSpeech(const StoredRecording &recording, double minimumSeconds)
    {
        ASSERT_TRUE(recording.audioPath.ends_with("-mic.m4a")) << recording.audioPath;
        const fs::path micPath = recording.audioPath;
        const fs::path systemPath =
            recording.audioPath.substr(0, recording.audioPath.size() - std::string("-mic.m4a").size()) +
            "-system.m4a";
        EncryptionKeyManager keys(dataRoot);
        FileEncryptor encryptor(keys);
        for (const fs::path &path : {micPath, systemPath}) {
            SCOPED_TRACE(path.filename().string());
            EXPECT_FALSE(FileIO::exists(path)) << "the plain track remains";
            std::string error;
            const auto track = SealedTrack::open(path.string() + ".enc", encryptor, &error);
            ASSERT_TRUE(track) << error;
            EXPECT_EQ(track->magic, "LUMF");
            EXPECT_EQ(track->codec, "aac");
            EXPECT_GT(track->duration, minimumSeconds);
            // espeak's speech is loud; a track that missed it is near silence.
            EXPECT_GT(track->rms(), 0.02);
            if (path == systemPath) {
                EXPECT_EQ(track->sampleRate, 48000);
                EXPECT_EQ(track->channels, 2);
            }
        }
    }

    const DisplayLock display;
    PulseAudioServer server;
    TemporaryDirectory home;
    const fs::path dataRoot = home.path() / "data";
    const fs::path config = home.path() / "config";
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    ScopedEnvironment realDisplay;
    std::unique_ptr<QApplication> application;
};

TEST_F(MeetingEndToEnd, AMeetingInTheBrowserIsRecordedSealedAndQueued)
{
    auto lumora = startLumora();
    auto window = openMeetingWindow();
    ASSERT_TRUE(lumora->waitForLine("MeetingAudioCaptureManager: Recording started (mic + system)", 60000))
        << lumora->log();
    {
        auto speech = playSpeech();
        waitUntil([&] { return speech.first->hasEnded() && speech.second->hasEnded(); }, 30000);
    }
    window->end(SIGTERM);
    // The stop follows 5 seconds after the meeting's window has gone. The row
    // is completed on the main thread once the sealing has said its last
    // track is done: a read between the two still finds it "recording".
    ASSERT_TRUE(waitUntil(
        [&] {
            return lumora->countLines("MeetingAudioCaptureManager: Audio file encrypted: ") == 2 &&
                   lumora->said("MeetingAudioCaptureManager: Recording saved. Duration: ");
        },
        60000))
        << lumora->log();

    const auto recording = readRecording(dataRoot);
    ASSERT_TRUE(recording);
    EXPECT_EQ(recording->status, "completed");
    EXPECT_EQ(recording->meetingApp, "Google Meet");
    EXPECT_EQ(recording->isMeeting, 1);
    EXPECT_EQ(recording->source, "meeting:both:speakers");
    EXPECT_GT(recording->duration, 8);
    EXPECT_EQ(recording->jobs, 1);
    expectSealedSpeech(*recording, 8);
    // The terminal keeps to what a user acts on: the recorder is not asked
    // again to stop a recording that a meeting's end has stopped, and the
    // closing audio encoder's statistics stay out.
    EXPECT_FALSE(lumora->said("Not currently recording")) << lumora->log();
    EXPECT_FALSE(lumora->said("Qavg")) << lumora->log();
    // A start that goes well does not list its steps.
    EXPECT_FALSE(lumora->said("Launch: step")) << lumora->log();
    lumora->end(SIGTERM);
}

TEST_F(MeetingEndToEnd, AKilledRecordingIsRepairedSealedAndQueuedAtTheNextStart)
{
    auto lumora = startLumora();
    auto window = openMeetingWindow();
    ASSERT_TRUE(lumora->waitForLine("MeetingAudioCaptureManager: Recording started (mic + system)", 60000))
        << lumora->log();
    QElapsedTimer recorded;
    recorded.start();
    {
        auto speech = playSpeech();
        processEventsFor(6000);
        lumora->end(SIGKILL);
    }
    const double seconds = double(recorded.elapsed()) / 1000;
    window->end(SIGTERM);
    const auto cutShort = readRecording(dataRoot);
    ASSERT_TRUE(cutShort);
    EXPECT_EQ(cutShort->status, "recording");

    auto nextLaunch = startLumora();
    ASSERT_TRUE(waitUntil(
        [&] { return nextLaunch->countLines("MeetingAudioCaptureManager: Audio file encrypted: ") == 2; }, 60000))
        << nextLaunch->log();
    const auto recording = readRecording(dataRoot);
    ASSERT_TRUE(recording);
    EXPECT_EQ(recording->status, "completed");
    EXPECT_NEAR(recording->duration, seconds, 2.0);
    EXPECT_EQ(recording->jobs, 1);
    expectSealedSpeech(*recording, seconds - 2);
    nextLaunch->end(SIGTERM);
}

// A kill right after the stop, while the tracks wait for their sealing: the
// row is not completed yet, and the next launch completes it, seals both
// tracks and queues the job, so that nothing plain remains.
TEST_F(MeetingEndToEnd, AKillJustAfterTheStopLeavesNoPlainTrackAfterTheNextLaunch)
{
    auto lumora = startLumora();
    auto window = openMeetingWindow();
    ASSERT_TRUE(lumora->waitForLine("MeetingAudioCaptureManager: Recording started (mic + system)", 60000))
        << lumora->log();
    {
        auto speech = playSpeech();
        processEventsFor(4000);
    }
    window->end(SIGTERM);
    ASSERT_TRUE(lumora->waitForLine("MeetingAudioCaptureManager: Stopping meeting recording", 30000)) << lumora->log();
    processEventsFor(100);
    lumora->end(SIGKILL);
    ASSERT_EQ(plainAudioBelow(dataRoot).size(), 2u) << "the kill came after the sealing: " << lumora->log();
    const auto stopped = readRecording(dataRoot);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->status, "recording") << "completed before its tracks were sealed";
    EXPECT_EQ(stopped->jobs, 0);

    auto nextLaunch = startLumora();
    ASSERT_TRUE(waitUntil(
        [&] { return nextLaunch->countLines("MeetingAudioCaptureManager: Audio file encrypted: ") == 2; }, 60000))
        << nextLaunch->log();
    EXPECT_EQ(joined(plainAudioBelow(dataRoot)), "");
    const auto recording = readRecording(dataRoot);
    ASSERT_TRUE(recording);
    EXPECT_EQ(recording->status, "completed");
    EXPECT_EQ(recording->jobs, 1);
    expectSealedSpeech(*recording, 3);
    nextLaunch->end(SIGTERM);
}

// A quit ten seconds into a meeting stops the recording, seals both tracks
// and completes the row with its one job before the process ends, within the
// 3 seconds a quit may take: no plain audio stays at rest.
TEST_F(MeetingEndToEnd, AQuitDuringAMeetingSealsAndCompletesItsRecordingBeforeTheEnd)
{
    auto lumora = startLumora();
    auto window = openMeetingWindow();
    ASSERT_TRUE(lumora->waitForLine("MeetingAudioCaptureManager: Recording started (mic + system)", 60000))
        << lumora->log();
    {
        auto speech = playSpeech();
        processEventsFor(10000);
    }
    const auto took = lumora->endWithin(SIGTERM, timeForLiveProgram(3s));
    ASSERT_TRUE(took) << "still running after the quit\n" << lumora->log();
    window->end(SIGTERM);
    const std::string log = lumora->log();
    EXPECT_NE(log.find("Lifecycle: shutdown complete"), std::string::npos) << log;
    EXPECT_EQ(lumora->countLines("MeetingAudioCaptureManager: Audio file encrypted: "), 2) << log;
    EXPECT_EQ(joined(plainAudioBelow(dataRoot)), "");
    const auto recording = readRecording(dataRoot);
    ASSERT_TRUE(recording);
    EXPECT_EQ(recording->status, "completed");
    EXPECT_GT(recording->duration, 8);
    EXPECT_EQ(recording->jobs, 1);
    expectSealedSpeech(*recording, 8);
}

// A disk that is full when a meeting ends: the sealing of its tracks waits,
// the recording neither completed nor queued, and is tried again while the
// program runs, so that the tracks are sealed within seconds of space coming
// back and the recording is then completed with its job. A quit while the disk
// is still full ends in time and leaves the plain tracks whole for the next
// launch, saying so.
TEST_F(MeetingEndToEnd, TracksThatFindTheDiskFullAreSealedOnceSpaceComesBack)
{
    SmallFileSystem disk((dataRoot / "audio").string());
    if (!disk.isMounted())
        GTEST_SKIP() << "cannot mount a small tmpfs: " << std::strerror(errno);
    for (const bool quitWhileFull : {false, true}) {
        SCOPED_TRACE(quitWhileFull ? "quit while the disk is full" : "space comes back");
        auto lumora = startLumora();
        auto window = openMeetingWindow();
        ASSERT_TRUE(lumora->waitForLine("MeetingAudioCaptureManager: Recording started (mic + system)", 60000))
            << lumora->log();
        processEventsFor(3000);
        disk.fill();
        window->end(SIGTERM);
        // The stop follows 5 seconds after the meeting's window has gone.
        ASSERT_TRUE(lumora->waitForLine("; trying again every 2 s", 60000)) << lumora->log();
        const std::vector<fs::path> tracks = recordedTracks();
        ASSERT_EQ(tracks.size(), 2u);
        std::optional<StoredRecording> recording = readRecording(dataRoot);
        EXPECT_EQ(recording->status, "recording");
        EXPECT_EQ(recording->jobs, 0);

        if (quitWhileFull) {
            ASSERT_TRUE(lumora->endWithin(SIGTERM, timeForLiveProgram(3s))) << "still running after the quit\n"
                                                                             << lumora->log();
            EXPECT_EQ(lumora->countLines("MeetingAudioCaptureManager: Audio file left for the next launch to encrypt: "),
                      2)
                << lumora->log();
            EXPECT_NE(lumora->log().find("(the disk is full)"), std::string::npos) << lumora->log();
            for (const fs::path &track : tracks)
                EXPECT_TRUE(FileIO::exists(track)) << track;
            disk.free();
            expectTheNextLaunchToFinishTheRecording();
            continue;
        }

        disk.free();
        QElapsedTimer sealing;
        sealing.start();
        // The row is completed first and its job queued right after: both are
        // waited for, so that a read between the two finds no missing job.
        ASSERT_TRUE(waitUntil(
            [&] {
                recording = readRecording(dataRoot);
                return recording && recording->status == "completed" && recording->jobs == 1;
            },
            timeForLiveProgram(10s)))
            << (recording ? recording->status + ", jobs " + std::to_string(recording->jobs) : "no row") << "\n"
            << lumora->log();
        RecordProperty("completedAfterSpaceCameBackMs", int(sealing.elapsed()));
        EXPECT_EQ(joined(plainAudioBelow(dataRoot)), "");
        EXPECT_TRUE(waitUntil([&] { return lumora->countLines("MeetingAudioCaptureManager: Audio file encrypted: ") == 2; },
                              5000))
            << lumora->log();
        lumora->end(SIGTERM);
    }
}

// A quit right after a recording of an hour stops: the quit does not wait for
// the whole sealing past its 3 seconds, and the next launch seals what it left.
TEST_F(MeetingEndToEnd, AQuitRightAfterAnHourLongRecordingStopsEndsInTimeAndTheNextLaunchSealsIt)
{
    // An hour of each track, looped from ten seconds of tone without encoding again.
    const fs::path tenSeconds = home.path() / "ten.m4a";
    ASSERT_TRUE(AudioSignal::makeFile(tenSeconds, "sine=frequency=440:duration=10", "-ac 2 -ar 48000 -c:a aac -b:a 64k"));
    const fs::path hour = home.path() / "hour.m4a";
    ASSERT_EQ(QProcess::execute("ffmpeg", {"-nostdin", "-v", "error", "-y", "-stream_loop", "359", "-i",
                                           QString::fromStdString(tenSeconds.string()), "-c", "copy",
                                           QString::fromStdString(hour.string())}),
              0);
    ASSERT_GT(fs::file_size(hour), 25u << 20);

    auto lumora = startLumora();
    auto window = openMeetingWindow();
    ASSERT_TRUE(lumora->waitForLine("MeetingAudioCaptureManager: Recording started (mic + system)", 60000))
        << lumora->log();
    processEventsFor(2000);
    // The hour takes each track's place; the writers go on in the files they
    // opened, which go when they close.
    const std::vector<fs::path> tracks = recordedTracks();
    ASSERT_EQ(tracks.size(), 2u);
    for (const fs::path &track : tracks) {
        const fs::path copy = track.string() + ".hour";
        fs::copy_file(hour, copy);
        fs::rename(copy, track);
    }
    window->end(SIGTERM);
    ASSERT_TRUE(lumora->waitForLine("MeetingAudioCaptureManager: Stopping meeting recording", 30000)) << lumora->log();

    const auto took = lumora->endWithin(SIGTERM, timeForLiveProgram(3s));
    ASSERT_TRUE(took) << "still running after the quit\n" << lumora->log();
    EXPECT_NE(lumora->log().find("Lifecycle: shutdown complete"), std::string::npos) << lumora->log();
    expectTheNextLaunchToFinishTheRecording();
}

// A quit while the sound server does not answer, whether it hung during the
// recording or went away and came back hung (the captures are then trying to
// reconnect to it), ends in time; the recording is finished then or at the
// next launch.
TEST_F(MeetingEndToEnd, AQuitWhileTheSoundServerDoesNotAnswerEndsInTime)
{
    enum class Fault { hung, lostThenHung };
    for (const Fault fault : {Fault::hung, Fault::lostThenHung}) {
        SCOPED_TRACE(fault == Fault::hung ? "hung" : "lost, then back hung");
        fs::remove_all(dataRoot);
        auto lumora = startLumora();
        auto window = openMeetingWindow();
        ASSERT_TRUE(lumora->waitForLine("MeetingAudioCaptureManager: Recording started (mic + system)", 60000))
            << lumora->log();
        processEventsFor(3000);
        if (fault == Fault::lostThenHung) {
            server.kill();
            processEventsFor(1500);
            ASSERT_TRUE(server.restart());
        }
        server.suspend();
        processEventsFor(1500);

        const auto took = lumora->endWithin(SIGTERM, timeForLiveProgram(3s));
        server.resume();
    ASSERT_TRUE(took) << "still running after the quit\n" << lumora->log();
        EXPECT_NE(lumora->log().find("Lifecycle: shutdown complete"), std::string::npos) << lumora->log();
        window->end(SIGTERM);
        expectTheNextLaunchToFinishTheRecording();
    }
}

} // namespace
