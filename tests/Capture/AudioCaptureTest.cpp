#include "Capture/MicrophoneCapture.h"
#include "Capture/SystemAudioCapture.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Console.h"
#include "Platform/Services/PulseAudio/PulseConnection.h"
#include "Platform/Core/FileIO.h"
#include "Support/AudioSignal.h"
#include "Support/FolderState.h"
#include "Support/PaplayPlayer.h"
#include "Support/PulseAudioServer.h"
#include "Support/SmallFileSystem.h"
#include "Support/TestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace {
// A mono 16-bit WAV file of one tone, sounding from `from` to `to` seconds
// (the whole file when not given) and silent elsewhere.
void writeTone(const std::string &path, double frequency, double seconds, double from = 0, double to = 1e9)
{
    const int rate = 48000;
    const auto frames = static_cast<std::uint32_t>(seconds * rate);
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char *>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char *>(&v), 2); };
    out.write("RIFF", 4);
    u32(36 + frames * 2);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(frames * 2);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const double time = double(i) / rate;
        const bool sounding = time >= from && time < to;
        const auto sample =
            static_cast<std::int16_t>(sounding ? 12000 * std::sin(2 * M_PI * frequency * i / rate) : 0);
        out.write(reinterpret_cast<const char *>(&sample), 2);
    }
}

// The track decoded by FFmpeg to 48 kHz mono samples.
std::vector<float> decode(const std::string &path)
{
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", {"-v", "error", "-i", QString::fromStdString(path), "-f", "f32le", "-ac", "1", "-ar",
                            "48000", "-"});
    ffmpeg.waitForFinished(30000);
    const QByteArray bytes = ffmpeg.readAllStandardOutput();
    std::vector<float> samples(static_cast<std::size_t>(bytes.size()) / 4);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
    return samples;
}

// Power of one frequency (Goertzel) over the samples, in dB.
// The loudness of the quietest 5 ms of a track that plays a steady tone, from
// the tone's onset to 0.1 s before the end, against the tone's own: a gap in
// the audio shows as a ratio near 0.
double quietestWindowRatio(const std::vector<float> &samples)
{
    const std::size_t window = 240;
    const std::size_t from = AudioSignal::onset(samples, 0.05f) + 2 * window;
    if (from >= samples.size() || samples.size() - from < 4800 + 2 * window)
        return 0;
    const auto rms = [&](std::size_t at, std::size_t count) {
        double sum = 0;
        for (std::size_t i = at; i < at + count; ++i)
            sum += double(samples[i]) * samples[i];
        return std::sqrt(sum / double(count));
    };
    const std::size_t to = samples.size() - 4800;
    double quietest = 1e9;
    for (std::size_t at = from; at + window <= to; at += window)
        quietest = std::min(quietest, rms(at, window));
    return quietest / rms(from, to - from);
}

double levelDb(const std::vector<float> &samples, double frequency)
{
    const double coefficient = 2 * std::cos(2 * M_PI * frequency / 48000);
    double s1 = 0, s2 = 0;
    for (float x : samples) {
        const double s0 = x + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    return 10 * std::log10(power / samples.size() + 1e-20);
}

// The largest magnitude of the samples.
float peak(const std::vector<float> &samples)
{
    float largest = 0;
    for (float x : samples)
        largest = std::max(largest, std::abs(x));
    return largest;
}

// Seconds `from` ... `to` of a decoded track.
std::vector<float> part(const std::vector<float> &samples, double from, double to)
{
    const auto begin = std::min(samples.size(), static_cast<std::size_t>(from * 48000));
    const auto end = std::min(samples.size(), static_cast<std::size_t>(to * 48000));
    return std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(begin),
                              samples.begin() + static_cast<std::ptrdiff_t>(std::max(begin, end)));
}

void runEvents(int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

class AudioCaptureTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!server.isRunning())
            GTEST_SKIP() << server.error();
        if (!PaplayPlayer::isInstalled())
            GTEST_SKIP() << "paplay is not installed";
        connection = PulseConnection::open(server.connectionOptions());
        ASSERT_TRUE(connection);
        writeTone(path("440.wav"), 440, 10);
        writeTone(path("1000.wav"), 1000, 10);
        writeTone(path("2000.wav"), 2000, 10);
    }
    std::string path(const std::string &name) const { return folder.filePath(QString::fromStdString(name)).toStdString(); }

    int argc = 1;
    char name[8] = "test";
    char *argv[2] = {name, nullptr};
    QCoreApplication application{argc, argv};
    PulseAudioServer server;
    QTemporaryDir folder;
    std::shared_ptr<PulseConnection> connection;
};
} // namespace

TEST_F(AudioCaptureTest, MicrophoneAndSystemTracksEachHoldTheirOwnTone)
{
    PaplayPlayer microphone(path("440.wav"), "mic_sink");
    PaplayPlayer system(path("1000.wav"), "meeting_sink");
    runEvents(300);

    MicrophoneCapture mic({connection});
    SystemAudioCapture systemAudio({connection});
    mic.setupMicCapture(path("mic.m4a"));
    systemAudio.setupSystemAudioFile(path("system.m4a"));
    systemAudio.setupSystemAudioCapture();
    mic.start();
    systemAudio.start();
    runEvents(5000);
    systemAudio.stop();
    mic.stop();

    const auto micSamples = decode(path("mic.m4a"));
    const auto systemSamples = decode(path("system.m4a"));
    EXPECT_NEAR(micSamples.size() / 48000.0, 5.0, 0.2);
    EXPECT_NEAR(systemSamples.size() / 48000.0, 5.0, 0.2);
    EXPECT_GT(levelDb(micSamples, 440) - levelDb(micSamples, 1000), 40);
    EXPECT_GT(levelDb(systemSamples, 1000) - levelDb(systemSamples, 440), 40);
    // Once they start, both tones run without a gap (the mix never runs dry).
    EXPECT_GT(quietestWindowRatio(micSamples), 0.5);
    EXPECT_GT(quietestWindowRatio(systemSamples), 0.5);
}

TEST_F(AudioCaptureTest, OwnSoundStaysOutOfTheSystemTrack)
{
    PaplayPlayer own(path("2000.wav"), "meeting_sink");
    PaplayPlayer other(path("440.wav"), "meeting_sink");
    runEvents(300);

    SystemAudioCapture systemAudio({connection, static_cast<pid_t>(own.pid())});
    systemAudio.setupSystemAudioFile(path("system.m4a"));
    systemAudio.setupSystemAudioCapture();
    systemAudio.start();
    runEvents(3000);
    systemAudio.stop();

    const auto samples = decode(path("system.m4a"));
    EXPECT_NEAR(samples.size() / 48000.0, 3.0, 0.2);
    EXPECT_GT(levelDb(samples, 440) - levelDb(samples, 2000), 40);
}

TEST_F(AudioCaptureTest, MicrophoneFollowsANewDefaultSourceIntoTheSameTrack)
{
    // A 16 kHz mono microphone; without norewinds its monitor loses audio.
    ASSERT_EQ(QProcess::execute("pactl", {"load-module", "module-null-sink", "sink_name=mic16k", "norewinds=1",
                                          "rate=16000", "channels=1", "format=s16le"}),
              0);
    PaplayPlayer before(path("440.wav"), "mic_sink");
    PaplayPlayer after(path("1000.wav"), "mic16k");
    runEvents(300);

    // The restart reports from the reconnecting thread.
    std::mutex linesLock;
    std::vector<std::string> lines;
    Console::setSink([&](const std::string &line) {
        const std::lock_guard guard(linesLock);
        lines.push_back(line);
    });
    ManualClock clock;
    const auto startedAt = clock.steadyNow();
    std::unique_ptr<MicrophoneCapture> mic;
    mic = std::make_unique<MicrophoneCapture>(MicrophoneCapture::Options{
        connection, &clock, [&](MicrophoneCapture::ConfigurationChange) { mic->restartAudioEngine(); }});
    mic->setupMicCapture(path("mic.m4a"));
    const auto format = mic->trackFormat();
    mic->start();
    runEvents(2000);
    ASSERT_EQ(QProcess::execute("pactl", {"set-default-source", "mic16k.monitor"}), 0);
    // The restart, then two seconds of the new source.
    waitUntil(
        [&] {
            const std::lock_guard guard(linesLock);
            return lines.size() >= 2;
        },
        timeForLiveProgram(std::chrono::seconds(2)));
    runEvents(2000);
    mic->stop();
    Console::setSink({});

    EXPECT_EQ(lines, (std::vector<std::string>{"MeetingAudioCaptureManager: Restarting audio engine...",
                                               "MeetingAudioCaptureManager: Audio engine restarted successfully"}));
    EXPECT_EQ(clock.steadyNow() - startedAt, std::chrono::milliseconds(500));
    // The track keeps the first source's format; the 16 kHz mono source is converted.
    ASSERT_TRUE(format);
    EXPECT_EQ(format->channels, 2);
    EXPECT_NE(format->sampleRate, 16000);
    const auto samples = decode(path("mic.m4a"));
    ASSERT_GT(samples.size(), 48000u * 3);
    const std::vector<float> first(samples.begin(), samples.begin() + 48000 * 3 / 2);
    const std::vector<float> last(samples.end() - 48000, samples.end());
    EXPECT_GT(levelDb(first, 440) - levelDb(first, 1000), 40);
    EXPECT_GT(levelDb(last, 1000) - levelDb(last, 440), 30);
}

TEST_F(AudioCaptureTest, SystemTrackIsSilentUntilAPlayerStartsThenHoldsIt)
{
    struct Case
    {
        const char *name;
        double lateStart; // seconds into the recording; negative: nothing plays
    };
    for (const Case &scenario : {Case{"nothing plays", -1}, Case{"a player joins 3 s in", 3}}) {
        SCOPED_TRACE(scenario.name);
        const std::string track = path(std::string(scenario.name) + ".m4a");
        SystemAudioCapture systemAudio({connection});
        systemAudio.setupSystemAudioFile(track);
        systemAudio.setupSystemAudioCapture();
        systemAudio.start();
        QElapsedTimer wall;
        wall.start();
        std::unique_ptr<PaplayPlayer> late;
        if (scenario.lateStart >= 0) {
            runEvents(static_cast<int>(scenario.lateStart * 1000));
            late = std::make_unique<PaplayPlayer>(path("440.wav"), "meeting_sink");
        }
        runEvents(3000);
        const double length = wall.elapsed() / 1000.0;
        systemAudio.stop();

        const auto samples = decode(track);
        EXPECT_NEAR(samples.size() / 48000.0, length, 0.2);
        if (scenario.lateStart < 0) {
            EXPECT_LT(peak(samples), 1e-3);
            continue;
        }
        EXPECT_LT(peak(part(samples, 0, scenario.lateStart - 0.5)), 1e-3);
        const auto playing = part(samples, scenario.lateStart + 1, length - 0.2);
        EXPECT_GT(peak(playing), 0.1);
        EXPECT_GT(levelDb(playing, 440) - levelDb(playing, 1000), 40);
    }
}

TEST_F(AudioCaptureTest, ABurstIntoBothSinksLiesInBothTracksAtTheSameTime)
{
    // Whatever plays on "both" is heard on the default sink and on the
    // microphone's sink (whose monitor is the default source) alike.
    ASSERT_EQ(QProcess::execute("pactl", {"load-module", "module-combine-sink", "sink_name=both",
                                          "slaves=meeting_sink,mic_sink"}),
              0);
    writeTone(path("burst.wav"), 1000, 3, 1.5, 1.7);

    MicrophoneCapture mic({connection});
    SystemAudioCapture systemAudio({connection});
    mic.setupMicCapture(path("mic.m4a"));
    systemAudio.setupSystemAudioFile(path("system.m4a"));
    systemAudio.setupSystemAudioCapture();
    mic.start();
    systemAudio.start();
    {
        PaplayPlayer burst(path("burst.wav"), "both");
        runEvents(4000);
    }
    systemAudio.stop();
    mic.stop();

    const auto micSamples = decode(path("mic.m4a"));
    const auto systemSamples = decode(path("system.m4a"));
    const std::size_t micOnset = AudioSignal::onset(micSamples, 0.1f);
    const std::size_t systemOnset = AudioSignal::onset(systemSamples, 0.1f);
    ASSERT_LT(micOnset, micSamples.size());
    ASSERT_LT(systemOnset, systemSamples.size());
    EXPECT_GT(micOnset / 48000.0, 1.0);
    EXPECT_NEAR(micOnset / 48000.0, systemOnset / 48000.0, 0.1);
}

TEST_F(AudioCaptureTest, AServerThatRefusesSingleStreamsGetsTheWholeMonitorWithOurSoundIn)
{
    PaplayPlayer own(path("2000.wav"), "meeting_sink");
    PaplayPlayer other(path("440.wav"), "meeting_sink");
    runEvents(300);

    std::vector<std::string> lines;
    Console::setLogSink([&](const std::string &line) { lines.push_back(line); });
    SystemAudioCapture::Options options{connection, static_cast<pid_t>(own.pid())};
    int refused = 0;
    options.openStream = [&refused](std::shared_ptr<PulseConnection> server,
                                    const PulseRecordStream::Options &stream) -> std::unique_ptr<PulseRecordStream> {
        if (stream.monitorSinkInput) {
            ++refused;
            return nullptr;
        }
        return PulseRecordStream::open(std::move(server), stream);
    };
    SystemAudioCapture systemAudio(options);
    systemAudio.setupSystemAudioFile(path("system.m4a"));
    systemAudio.setupSystemAudioCapture();
    systemAudio.start();
    runEvents(3000);
    systemAudio.stop();
    Console::setLogSink({});

    EXPECT_TRUE(systemAudio.isWholeMonitor());
    EXPECT_GE(refused, 1);
    EXPECT_EQ(lines, std::vector<std::string>{"MeetingAudioCaptureManager: The sound server cannot record single "
                                              "streams; the system audio includes Lumora's own sound"});
    const auto samples = decode(path("system.m4a"));
    EXPECT_NEAR(samples.size() / 48000.0, 3.0, 0.2);
    // Both players at the same level: the whole monitor, our own sound included.
    EXPECT_NEAR(levelDb(samples, 440), levelDb(samples, 2000), 3);
    EXPECT_GT(levelDb(samples, 440) - levelDb(samples, 1000), 40);
}


// Every buffer of a track on a full disk fails alike: the log gets the first
// failure of each track and, at the stop, how often it came again.
TEST_F(AudioCaptureTest, AFullDiskIsLoggedOncePerTrackWithACountAtTheStop)
{
    SmallFileSystem disk(path("disk"));
    if (!disk.isMounted())
        GTEST_SKIP() << "cannot mount a small tmpfs: " << std::strerror(errno);
    PaplayPlayer microphone(path("440.wav"), "mic_sink");
    PaplayPlayer system(path("1000.wav"), "meeting_sink");
    runEvents(300);

    ConsoleCapture console;
    MicrophoneCapture mic({connection});
    SystemAudioCapture systemAudio({connection});
    mic.setupMicCapture(path("disk/mic.m4a"));
    systemAudio.setupSystemAudioFile(path("disk/system.m4a"));
    systemAudio.setupSystemAudioCapture();
    disk.fill();
    mic.start();
    systemAudio.start();
    runEvents(3000);
    systemAudio.stop();
    mic.stop();

    for (const std::string track : {"mic buffer", "system audio"}) {
        SCOPED_TRACE(track);
        const auto lines = console.linesStartingWith("MeetingAudioCaptureManager: Error writing " + track + ": ");
        ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
        EXPECT_NE(lines[0].find("No space left on device"), std::string::npos) << lines[0];
        EXPECT_EQ(lines[1].rfind(lines[0] + " (", 0), 0u) << lines[1];
        EXPECT_EQ(lines[1].substr(lines[1].size() - std::string(" more times)").size()), " more times)") << lines[1];
    }
}

// A disk that fills mid-meeting and is freed 3 s later: each track ends its
// piece at the failure, goes on once writes succeed, and holds silence for
// the stretch between, so that it is as long as the meeting. The owner hears
// when writes fail and when they succeed again. Each track is given as the
// descriptor of the file made for it, whose name a link to a file outside
// then takes: the cut and the resumption reach the track's own file alone,
// and the file the link leads to stays as it was.
TEST_F(AudioCaptureTest, AFullDiskThatIsFreedLeavesSilenceAndTracksAsLongAsTheMeeting)
{
    SmallFileSystem disk(path("disk"));
    if (!disk.isMounted())
        GTEST_SKIP() << "cannot mount a small tmpfs: " << std::strerror(errno);
    TemporaryDirectory outside;
    const auto createTrack = [&](const std::string &name) {
        FileDescriptor file(::open(path("disk/" + name + ".m4a").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        EXPECT_TRUE(file);
        std::filesystem::rename(path("disk/" + name + ".m4a"), path("disk/" + name + "-own.m4a"));
        FileIO::writeFile(outside.path() / (name + ".m4a"), bytesOf("another program's track"), 0644);
        std::filesystem::create_symlink(outside.path() / (name + ".m4a"), path("disk/" + name + ".m4a"));
        return file;
    };
    FileDescriptor micFile = createTrack("mic");
    FileDescriptor systemFile = createTrack("system");
    const std::map<std::string, std::string> outsideBefore = folderState(outside.path());
    // Tones that outlast the recording.
    writeTone(path("440-long.wav"), 440, 20);
    writeTone(path("1000-long.wav"), 1000, 20);
    PaplayPlayer microphone(path("440-long.wav"), "mic_sink");
    PaplayPlayer system(path("1000-long.wav"), "meeting_sink");
    runEvents(300);

    ConsoleCapture console;
    std::vector<bool> micFailing, systemFailing;
    MicrophoneCapture::Options micOptions{connection};
    micOptions.onWritesFailing = [&](bool failing) { micFailing.push_back(failing); };
    SystemAudioCapture::Options systemOptions{connection};
    systemOptions.onWritesFailing = [&](bool failing) { systemFailing.push_back(failing); };
    MicrophoneCapture mic(micOptions);
    SystemAudioCapture systemAudio(systemOptions);
    mic.setupMicCapture(path("disk/mic.m4a"), std::move(micFile));
    systemAudio.setupSystemAudioFile(path("disk/system.m4a"), std::move(systemFile));
    systemAudio.setupSystemAudioCapture();
    mic.start();
    systemAudio.start();
    QElapsedTimer wall;
    wall.start();
    runEvents(3000);
    disk.fill();
    const double filledAt = wall.elapsed() / 1000.0;
    ASSERT_TRUE(waitUntil([&] { return mic.isWritesFailing() && systemAudio.isWritesFailing(); }, 5000));
    runEvents(int(filledAt * 1000 + 3000 - wall.elapsed()));
    disk.free();
    const double freedAt = wall.elapsed() / 1000.0;
    ASSERT_TRUE(waitUntil([&] { return !mic.isWritesFailing() && !systemAudio.isWritesFailing(); }, 5000));
    runEvents(3000);
    const double length = wall.elapsed() / 1000.0;
    systemAudio.stop();
    mic.stop();

    EXPECT_EQ(micFailing, (std::vector<bool>{true, false}));
    EXPECT_EQ(systemFailing, (std::vector<bool>{true, false}));
    struct Track
    {
        const char *name;
        double tone, other;
    };
    for (const Track &track : {Track{"mic", 440, 1000}, Track{"system", 1000, 440}}) {
        SCOPED_TRACE(track.name);
        const auto samples = decode(path(std::string("disk/") + track.name + "-own.m4a"));
        EXPECT_NEAR(samples.size() / 48000.0, length, 1.0);
        // The tone before the disk filled and after it was freed; between, the
        // piece ended at its last whole fragment (at most a second before the
        // failure, which comes at most a second after the fill) and went on
        // with silence at the first try after the freeing (within a second).
        const auto before = part(samples, 0.5, filledAt - 1.2);
        EXPECT_GT(levelDb(before, track.tone) - levelDb(before, track.other), 40);
        EXPECT_LT(peak(part(samples, filledAt + 1.2, freedAt)), 1e-3);
        const auto after = part(samples, freedAt + 1.5, length - 0.2);
        EXPECT_GT(peak(after), 0.1);
        EXPECT_GT(levelDb(after, track.tone) - levelDb(after, track.other), 40);
    }
    for (const std::string track : {"mic buffer", "system audio"}) {
        SCOPED_TRACE(track);
        const auto lines = console.linesStartingWith("MeetingAudioCaptureManager: Error writing " + track + ": ");
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines[0].find("No space left on device"), std::string::npos) << lines[0];
    }
    EXPECT_EQ(folderState(outside.path()), outsideBefore);
}

TEST_F(AudioCaptureTest, TracksOfAKilledRecordingStillPlay)
{
    PaplayPlayer microphone(path("440.wav"), "mic_sink");
    PaplayPlayer system(path("1000.wav"), "meeting_sink");
    runEvents(300);

    QProcess helper;
    helper.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    helper.start(LUMORA_AUDIO_CAPTURE_HELPER,
                 {QString::fromStdString(path("mic.m4a")), QString::fromStdString(path("system.m4a"))});
    // The helper is a whole program of its own: its start-up stretches in a sanitizer build.
    ASSERT_TRUE(helper.waitForReadyRead(int(timeForLiveProgram(std::chrono::seconds(10)).count())))
        << "the helper did not start recording";
    ASSERT_EQ(helper.readAllStandardOutput().trimmed(), "recording");
    runEvents(3000);
    ::kill(static_cast<pid_t>(helper.processId()), SIGKILL);
    ASSERT_TRUE(helper.waitForFinished(5000));
    EXPECT_EQ(helper.exitStatus(), QProcess::CrashExit);

    const auto micSamples = decode(path("mic.m4a"));
    const auto systemSamples = decode(path("system.m4a"));
    EXPECT_GE(micSamples.size() / 48000.0, 2.0);
    EXPECT_GE(systemSamples.size() / 48000.0, 2.0);
    EXPECT_GT(levelDb(micSamples, 440) - levelDb(micSamples, 1000), 40);
    EXPECT_GT(levelDb(systemSamples, 1000) - levelDb(systemSamples, 440), 40);
}

namespace {
// A clock whose waits hold until the test opens it (or the wait is cancelled).
class GateClock : public ManualClock
{
public:
    bool waitUntil(std::condition_variable &condition, std::unique_lock<std::mutex> &lock, SteadyTime deadline,
                   const std::function<bool()> &done) override
    {
        while (!m_open && !done())
            condition.wait_for(lock, std::chrono::milliseconds(5));
        return ManualClock::waitUntil(condition, lock, deadline, done);
    }
    void setOpen(bool open) { m_open = open; }

private:
    std::atomic<bool> m_open{false};
};
} // namespace

TEST_F(AudioCaptureTest, MicrophoneRestartWaitsOffTheMainThreadAndAStopEndsIt)
{
    std::vector<std::string> lines;
    Console::setSink([&](const std::string &line) { lines.push_back(line); });
    GateClock clock;
    MicrophoneCapture mic({connection, &clock});
    // Without a track there is nothing to restart.
    mic.restartAudioEngine();
    EXPECT_TRUE(lines.empty());

    mic.setupMicCapture(path("mic.m4a"));
    mic.start();
    mic.restartAudioEngine(); // returns while its wait is held
    EXPECT_EQ(lines, std::vector<std::string>{"MeetingAudioCaptureManager: Restarting audio engine..."});
    EXPECT_FALSE(mic.isRunning());
    clock.setOpen(true);
    EXPECT_TRUE(waitUntil([&] { return mic.isRunning(); }));
    EXPECT_EQ(lines.back(), "MeetingAudioCaptureManager: Audio engine restarted successfully");

    // A stop while the next restart waits ends the wait, and nothing reopens.
    clock.setOpen(false);
    lines.clear();
    mic.restartAudioEngine();
    mic.stop();
    runEvents(300);
    Console::setSink({});
    EXPECT_EQ(lines, std::vector<std::string>{"MeetingAudioCaptureManager: Restarting audio engine..."});
    EXPECT_FALSE(mic.isRunning());
}

// A restart whose tries fail until the stop ends it has one outcome, the
// failure, told at the stop; the failed tries before only say that it waits.
TEST_F(AudioCaptureTest, ARestartThatTheStopEndsLogsOneFailure)
{
    std::vector<std::string> lines;
    Console::setSink([&](const std::string &line) { lines.push_back(line); });
    MicrophoneCapture mic({connection});
    mic.setupMicCapture(path("mic.m4a"));
    mic.start();
    server.kill();
    mic.restartAudioEngine();
    EXPECT_TRUE(waitUntil([&] { return lines.size() >= 2; }, 5000));
    mic.restartAudioEngine(); // asked again while trying: the same restart
    runEvents(1500);
    mic.stop();
    Console::setSink({});

    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "MeetingAudioCaptureManager: Restarting audio engine...");
    EXPECT_EQ(lines[1].rfind("MeetingAudioCaptureManager: Audio engine not back yet, trying again: ", 0), 0u)
        << lines[1];
    EXPECT_EQ(lines[2].rfind("MeetingAudioCaptureManager: Failed to restart audio engine: ", 0), 0u) << lines[2];
}
