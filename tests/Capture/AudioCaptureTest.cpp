#include "Capture/MicrophoneCapture.h"
#include "Capture/SystemAudioCapture.h"
#include "Platform/Clock.h"
#include "Platform/Console.h"
#include "Platform/PulseAudio/PulseConnection.h"
#include "Support/PulseAudioServer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

namespace {
// A mono 16-bit WAV file of one tone.
void writeTone(const std::string &path, double frequency, double seconds)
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
        const auto sample = static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * frequency * i / rate));
        out.write(reinterpret_cast<const char *>(&sample), 2);
    }
}

// A paplay child playing a file into a sink, ended when it goes.
class Player
{
public:
    Player(const std::string &file, const std::string &sink)
    {
        m_process.start("paplay", {"--device=" + QString::fromStdString(sink), QString::fromStdString(file)});
        m_process.waitForStarted(5000);
    }
    ~Player()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    qint64 pid() const { return m_process.processId(); }

private:
    QProcess m_process;
};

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
        if (QProcess::execute("paplay", {"--version"}) != 0)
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
    Player microphone(path("440.wav"), "mic_sink");
    Player system(path("1000.wav"), "meeting_sink");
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
}

TEST_F(AudioCaptureTest, OwnSoundStaysOutOfTheSystemTrack)
{
    Player own(path("2000.wav"), "meeting_sink");
    Player other(path("440.wav"), "meeting_sink");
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
    Player before(path("440.wav"), "mic_sink");
    Player after(path("1000.wav"), "mic16k");
    runEvents(300);

    std::vector<std::string> lines;
    Console::setSink([&](const std::string &line) { lines.push_back(line); });
    ManualClock clock;
    const auto startedAt = clock.steadyNow();
    std::unique_ptr<MicrophoneCapture> mic;
    mic = std::make_unique<MicrophoneCapture>(
        MicrophoneCapture::Options{connection, &clock, [&] { mic->restartAudioEngine(); }});
    mic->setupMicCapture(path("mic.m4a"));
    const auto format = mic->trackFormat();
    mic->start();
    runEvents(2000);
    ASSERT_EQ(QProcess::execute("pactl", {"set-default-source", "mic16k.monitor"}), 0);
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
