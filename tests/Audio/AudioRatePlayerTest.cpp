#include "Audio/AudioRatePlayer.h"
#include "Audio/MeetingAudioMode.h"
#include "Audio/MemoryAudioOutput.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Media/AudioDecodeError.h"
#include "Security/EncryptionKeyManager.h"
#include "Security/FileEncryptor.h"
#include "Support/AudioSignal.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace std::chrono_literals;

namespace {

constexpr int outputRate = 48000;
constexpr std::size_t bufferFrames = 1024;

// A 4-s 440 Hz microphone track (mono, 48 kHz) and a 6-s 660 Hz system track
// (stereo, 44.1 kHz), both AAC in MPEG-4 as the recorder writes them.
class AudioRatePlayerTest : public ::testing::Test
{
protected:
    TemporaryDirectory folder;
    std::filesystem::path micFile = folder.path() / "tracks" / "meeting-mic.m4a";
    std::filesystem::path systemFile = folder.path() / "tracks" / "meeting-system.m4a";
    ManualClock clock;
    MemoryAudioOutput sink;
    AudioRatePlayer player{sink, clock};

    void SetUp() override
    {
        ASSERT_TRUE(AudioSignal::makeFile(micFile, "sine=frequency=440:duration=4:sample_rate=48000", "-ac 1 -c:a aac"));
        ASSERT_TRUE(AudioSignal::makeFile(systemFile, "sine=frequency=660:duration=6:sample_rate=44100",
                                          "-ac 2 -c:a aac"));
    }

    std::vector<AudioTrackSource> bothTracks() const
    {
        return {{micFile, AudioTrackRole::mic}, {systemFile, AudioTrackRole::system}};
    }

    // Pulls buffers until the tracks end (at most `limit`); the sounding part, as mono.
    std::vector<float> renderToEnd(std::chrono::seconds limit = 60s)
    {
        std::vector<float> rendered;
        const std::size_t most = std::size_t(limit.count()) * outputRate;
        while (rendered.size() < most) {
            const MemoryAudioOutput::Buffer buffer = sink.pull(bufferFrames);
            const std::vector<float> sounding = AudioSignal::mono(
                std::span<const float>(buffer.samples).first(buffer.soundingFrames * 2), 2);
            rendered.insert(rendered.end(), sounding.begin(), sounding.end());
            if (buffer.soundingFrames < bufferFrames)
                break;
        }
        return rendered;
    }

    // The next `seconds` of output as mono, sounding or not.
    std::vector<float> render(double seconds)
    {
        const MemoryAudioOutput::Buffer buffer = sink.pull(std::size_t(seconds * outputRate));
        return AudioSignal::mono(buffer.samples, 2);
    }

    static double level(std::span<const float> signal, double frequency)
    {
        return AudioSignal::level(signal, outputRate, frequency);
    }
};

} // namespace

TEST_F(AudioRatePlayerTest, EveryRateKeepsBothPitchesAndScalesTheLength)
{
    struct Case
    {
        float requested;
        float applied;
    };
    for (const Case c : {Case{0.5f, 0.5f}, Case{1, 1}, Case{2, 2}, Case{4, 4}, Case{8.5f, 8}, Case{0.1f, 0.25f}}) {
        SCOPED_TRACE(c.requested);
        player.load(bothTracks());
        player.setRate(c.requested);
        EXPECT_EQ(player.rate(), c.applied);
        EXPECT_NEAR(player.duration(), 6.0, 0.03);

        player.play();
        ASSERT_TRUE(player.isPlaying());
        const std::vector<float> output = renderToEnd();
        const double expected = 6.0 / c.applied;
        EXPECT_NEAR(double(output.size()) / outputRate, expected, 0.03 * expected);

        // While both tracks sound: the middle of the microphone's stretch, at most a second of it.
        const double micEnd = 4.0 / c.applied;
        const auto both = AudioSignal::slice(output, outputRate, micEnd * 0.25, std::min(micEnd * 0.5, 1.0));
        EXPECT_NEAR(AudioSignal::peakFrequency(both, outputRate, 400, 480), 440, 4.4);
        EXPECT_NEAR(AudioSignal::peakFrequency(both, outputRate, 600, 720), 660, 6.6);
        // After the microphone track ends only the system track sounds.
        const auto systemOnly = AudioSignal::slice(output, outputRate, micEnd + 0.2 / c.applied, 0.2 / c.applied);
        EXPECT_GT(AudioSignal::decibels(level(systemOnly, 660), level(systemOnly, 440)), 40);
    }
}

TEST_F(AudioRatePlayerTest, DurationIsThatOfTheLongerTrackAndAnEarlierLoadIsReleased)
{
    player.load({{micFile, AudioTrackRole::mic}});
    EXPECT_NEAR(player.duration(), 4.0, 0.03);
    player.load(bothTracks());
    EXPECT_NEAR(player.duration(), 6.0, 0.03);
    player.load({{micFile, AudioTrackRole::mic}});
    EXPECT_NEAR(player.duration(), 4.0, 0.03);

    player.play();
    const std::vector<float> output = renderToEnd();
    EXPECT_NEAR(double(output.size()) / outputRate, 4.0, 0.12);
    EXPECT_GT(AudioSignal::decibels(level(output, 440), level(output, 660)), 40) << "the system track is gone";

    player.load({});
    EXPECT_EQ(player.duration(), 0);
    player.play();
    EXPECT_EQ(sink.pull(bufferFrames).soundingFrames, 0u);
}

TEST_F(AudioRatePlayerTest, ChoosingATrackMidPlayMutesTheOtherFromTheNextBuffer)
{
    struct Case
    {
        MeetingAudioMode mode;
        bool micHeard;
        bool systemHeard;
    };
    for (const Case c : {Case{MeetingAudioMode::system, false, true}, Case{MeetingAudioMode::mic, true, false},
                         Case{MeetingAudioMode::both, true, true}}) {
        SCOPED_TRACE(MeetingAudioModes::title(c.mode));
        player.load(bothTracks());
        player.play();
        render(0.5);
        const std::vector<float> before = render(4 * bufferFrames / double(outputRate));

        player.setAudibleRoles(MeetingAudioModes::audibleRoles(c.mode));
        EXPECT_TRUE(player.isPlaying());
        std::vector<float> after;
        for (int i = 0; i < 4; ++i) {
            const MemoryAudioOutput::Buffer buffer = sink.pull(bufferFrames);
            EXPECT_EQ(buffer.soundingFrames, bufferFrames) << "playback goes on without a gap";
            const std::vector<float> part = AudioSignal::mono(buffer.samples, 2);
            after.insert(after.end(), part.begin(), part.end());
        }

        const double micChange = AudioSignal::decibels(level(after, 440), level(before, 440));
        const double systemChange = AudioSignal::decibels(level(after, 660), level(before, 660));
        if (c.micHeard)
            EXPECT_NEAR(micChange, 0, 1);
        else
            EXPECT_LT(micChange, -40);
        if (c.systemHeard)
            EXPECT_NEAR(systemChange, 0, 1);
        else
            EXPECT_LT(systemChange, -40);
        player.setAudibleRoles({AudioTrackRole::mic, AudioTrackRole::system});
    }
}

TEST_F(AudioRatePlayerTest, PlayingPastTheMicrophonesEndPlaysOnlyTheSystemTrack)
{
    player.load(bothTracks());
    player.play(5.0);
    EXPECT_DOUBLE_EQ(player.currentTime(), 5.0);
    const std::vector<float> output = renderToEnd();
    EXPECT_NEAR(double(output.size()) / outputRate, 1.0, 0.03);
    EXPECT_GT(level(output, 660), 0.05);
    EXPECT_GT(AudioSignal::decibels(level(output, 660), level(output, 440)), 40);
}

TEST_F(AudioRatePlayerTest, SeekClampsIntoTheRecordingAndKeepsPlayingOrPaused)
{
    player.load(bothTracks());
    const double duration = player.duration();
    player.play();
    render(1.0);

    player.seek(-3);
    EXPECT_TRUE(player.isPlaying());
    EXPECT_EQ(player.currentTime(), 0);
    std::vector<float> output = render(0.5);
    EXPECT_GT(level(output, 440), 0.05);
    EXPECT_GT(level(output, 660), 0.05);

    player.seek(4.5);
    EXPECT_TRUE(player.isPlaying());
    EXPECT_DOUBLE_EQ(player.currentTime(), 4.5);
    output = render(0.5);
    EXPECT_GT(level(output, 660), 0.05);
    EXPECT_GT(AudioSignal::decibels(level(output, 660), level(output, 440)), 40);

    player.seek(100);
    EXPECT_TRUE(player.isPlaying());
    EXPECT_EQ(player.currentTime(), duration);
    EXPECT_EQ(sink.pull(bufferFrames).soundingFrames, 0u) << "nothing is left to play at the end";

    player.pause();
    player.seek(1.0);
    EXPECT_FALSE(player.isPlaying());
    EXPECT_DOUBLE_EQ(player.currentTime(), 1.0);
    EXPECT_EQ(sink.pull(bufferFrames).soundingFrames, 0u) << "a paused player stays silent";

    player.play();
    EXPECT_DOUBLE_EQ(player.currentTime(), 1.0);
    output = render(0.5);
    EXPECT_GT(level(output, 440), 0.05);
    EXPECT_GT(level(output, 660), 0.05);
}

TEST_F(AudioRatePlayerTest, ThePositionFollowsTheClockAndTheRateFromEachAnchor)
{
    const std::filesystem::path longFile = folder.path() / "long.wav";
    ASSERT_TRUE(AudioSignal::makeFile(longFile, "sine=frequency=300:duration=90:sample_rate=16000", "-ac 1"));
    player.load({{longFile, AudioTrackRole::mic}});
    ASSERT_NEAR(player.duration(), 90.0, 0.01);

    player.play();
    clock.advance(60s);
    EXPECT_DOUBLE_EQ(player.currentTime(), 60.0);
    player.setRate(2);
    EXPECT_DOUBLE_EQ(player.currentTime(), 60.0);
    clock.advance(1s);
    EXPECT_DOUBLE_EQ(player.currentTime(), 62.0);
    clock.advance(1s);
    EXPECT_DOUBLE_EQ(player.currentTime(), 64.0);

    player.pause();
    clock.advance(5s);
    EXPECT_DOUBLE_EQ(player.currentTime(), 64.0);
    player.play();
    clock.advance(500ms);
    EXPECT_DOUBLE_EQ(player.currentTime(), 65.0);

    player.setRate(0.5f);
    clock.advance(2s);
    EXPECT_DOUBLE_EQ(player.currentTime(), 66.0);
    clock.advance(1000s);
    EXPECT_DOUBLE_EQ(player.currentTime(), player.duration()) << "the position stops at the end";

    player.stop();
    EXPECT_FALSE(player.isPlaying());
    EXPECT_EQ(player.currentTime(), 0);
}

TEST_F(AudioRatePlayerTest, AFileThatIsNotAudioThrowsFFmpegsMessageAndKeepsTheTracksBeforeIt)
{
    const std::filesystem::path notes = folder.path() / "tracks" / "meeting-system.m4a.txt";
    FileIO::writeFile(notes, bytesOf("These are meeting notes, not sound.\n"));
    struct Case
    {
        std::filesystem::path file;
        std::string message;
    };
    for (const Case &c : {Case{notes, "Invalid data found when processing input"},
                          Case{folder.path() / "missing.m4a", "No such file or directory"}}) {
        SCOPED_TRACE(c.file);
        player.load({{systemFile, AudioTrackRole::system}});
        try {
            player.load({{micFile, AudioTrackRole::mic}, {c.file, AudioTrackRole::system}});
            ADD_FAILURE() << "load did not throw";
        } catch (const AudioDecodeError &error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
        EXPECT_NEAR(player.duration(), 4.0, 0.03) << "the microphone track stays, the earlier load is gone";
        player.play();
        const std::vector<float> output = renderToEnd();
        EXPECT_NEAR(double(output.size()) / outputRate, 4.0, 0.12);
        EXPECT_GT(AudioSignal::decibels(level(output, 440), level(output, 660)), 40);
    }
}

TEST_F(AudioRatePlayerTest, ASealedTrackPlaysFromMemoryLikeItsPlainFileAndWritesNoFile)
{
    TemporaryDirectory runtime;
    const ScopedEnvironment environment("XDG_RUNTIME_DIR", runtime.path());
    EncryptionKeyManager keys(folder.path());
    FileEncryptor encryptor(keys);
    const Bytes sealed = encryptor.encrypt(FileIO::readFile(systemFile, UINT64_MAX));

    auto filesUnder = [](const std::filesystem::path &root) {
        std::vector<std::filesystem::path> files;
        for (const auto &entry : std::filesystem::recursive_directory_iterator(root))
            files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        return files;
    };
    const auto folderBefore = filesUnder(folder.path());
    const auto runtimeBefore = filesUnder(runtime.path());

    player.load({{encryptor.decrypt(sealed), AudioTrackRole::system}});
    player.play(2.0);
    const std::vector<float> fromMemory = renderToEnd();

    EXPECT_EQ(filesUnder(folder.path()), folderBefore);
    EXPECT_EQ(filesUnder(runtime.path()), runtimeBefore);

    player.load({{systemFile, AudioTrackRole::system}});
    player.play(2.0);
    const std::vector<float> fromFile = renderToEnd();
    EXPECT_NEAR(double(fromFile.size()) / outputRate, 4.0, 0.12);
    EXPECT_EQ(fromMemory, fromFile);
}
