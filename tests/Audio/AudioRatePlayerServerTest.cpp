#include "Audio/AudioRatePlayer.h"
#include "Support/AudioSignal.h"
#include "Support/MonitorRecorder.h"
#include "Support/PulseAudioServer.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>

using namespace std::chrono_literals;

namespace {

// The review player on a private sound server, heard at its default sink's monitor.
class AudioRatePlayerServerTest : public ::testing::Test
{
protected:
    TemporaryDirectory folder;
    std::filesystem::path micFile = folder.path() / "meeting-mic.m4a";
    std::filesystem::path systemFile = folder.path() / "meeting-system.m4a";

    void SetUp() override
    {
        ASSERT_TRUE(AudioSignal::makeFile(micFile, "sine=frequency=440:duration=4:sample_rate=48000", "-ac 1 -c:a aac"));
        ASSERT_TRUE(AudioSignal::makeFile(systemFile, "sine=frequency=660:duration=6:sample_rate=44100",
                                          "-ac 2 -c:a aac"));
    }
};

// Whether the monitor hears `seconds` of sound from its onset within the time
// a live program is given: a player starts late on a busy machine.
bool heardFor(const MonitorRecorder &monitor, double seconds)
{
    const auto needed = std::size_t(seconds * monitor.sampleRate());
    return waitUntil(
        [&] {
            const std::vector<float> heard = monitor.samples();
            const std::size_t start = AudioSignal::onset(heard, 0.02f);
            return start < heard.size() && heard.size() - start >= needed;
        },
        timeForLiveProgram(10s));
}

} // namespace

TEST_F(AudioRatePlayerServerTest, BothTonesAreHeardAtTheirOwnPitchAtOneAndTwiceTheSpeed)
{
    PulseAudioServer server;
    if (!server.isRunning())
        GTEST_SKIP() << "No sound server to play on: " << server.error();

    for (const float rate : {1.0f, 2.0f}) {
        SCOPED_TRACE(rate);
        MonitorRecorder monitor("meeting_sink.monitor");
        ASSERT_TRUE(monitor.isRecording()) << monitor.error();
        AudioRatePlayer player;
        player.load({{micFile, AudioTrackRole::mic}, {systemFile, AudioTrackRole::system}});
        player.setRate(rate);
        player.play();
        ASSERT_TRUE(player.isPlaying());
        const bool heardEnough = heardFor(monitor, 0.8);
        player.pause();
        monitor.stop();
        ASSERT_TRUE(heardEnough) << "0.8 s of sound was not heard";

        const std::vector<float> heard = monitor.samples();
        const std::size_t start = AudioSignal::onset(heard, 0.02f);
        const auto middle = AudioSignal::slice(std::span<const float>(heard).subspan(start), monitor.sampleRate(),
                                               0.2, 0.6);
        EXPECT_NEAR(AudioSignal::peakFrequency(middle, monitor.sampleRate(), 400, 480), 440, 4.4);
        EXPECT_NEAR(AudioSignal::peakFrequency(middle, monitor.sampleRate(), 600, 720), 660, 6.6);
    }
}

TEST_F(AudioRatePlayerServerTest, WithoutAServerPlayPrintsTheEngineLineAndStaysPaused)
{
    const ScopedEnvironment environment("PULSE_SERVER", "unix:" + (folder.path() / "no-server").string());
    AudioRatePlayer player;
    player.load({{micFile, AudioTrackRole::mic}});
    ConsoleCapture console;
    player.play(1.5);
    EXPECT_FALSE(player.isPlaying());
    EXPECT_EQ(console.lines(), std::vector<std::string>{"AudioRatePlayer: engine start failed: Connection refused"});
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(player.currentTime(), 1.5) << "the position does not advance";
}

TEST_F(AudioRatePlayerServerTest, PlayAfterTheServerWentAwayConnectsAgain)
{
    std::optional<PulseAudioServer> server(std::in_place);
    if (!server->isRunning())
        GTEST_SKIP() << "No sound server to play on: " << server->error();
    AudioRatePlayer player;
    player.load({{systemFile, AudioTrackRole::system}});
    player.play();
    ASSERT_TRUE(player.isPlaying());
    player.pause();

    server.reset();
    server.emplace();
    ASSERT_TRUE(server->isRunning()) << server->error();
    MonitorRecorder monitor("meeting_sink.monitor");
    ASSERT_TRUE(monitor.isRecording()) << monitor.error();
    player.play(1.0);
    EXPECT_TRUE(player.isPlaying());
    const bool heardEnough = heardFor(monitor, 0.5);
    player.pause();
    monitor.stop();
    ASSERT_TRUE(heardEnough) << "0.5 s of sound was not heard on the new server";

    const std::vector<float> heard = monitor.samples();
    const std::size_t start = AudioSignal::onset(heard, 0.02f);
    const auto middle = AudioSignal::slice(std::span<const float>(heard).subspan(start), monitor.sampleRate(), 0.1, 0.4);
    EXPECT_NEAR(AudioSignal::peakFrequency(middle, monitor.sampleRate(), 600, 720), 660, 6.6);
}
