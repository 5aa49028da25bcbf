#include "AudioTestSupport.h"

#include "Orvane/Core/Audio/AudioProcessor.h"
#include "Platform/Services/PulseAudio/PulseRecordStream.h"
#include "Support/PulseAudioServer.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// A private sound server whose default source is a 48 kHz sine.
class LiveCapture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!server.isRunning())
            GTEST_SKIP() << "no sound server for live capture: " << server.error();
        const std::string pactl = "pactl --server=" + server.address() + " ";
        ASSERT_EQ(std::system((pactl + "load-module module-sine-source source_name=sine_source rate=48000 frequency=440 >/dev/null").c_str()), 0);
        ASSERT_EQ(std::system((pactl + "set-default-source sine_source").c_str()), 0);
        const auto connection = PulseConnection::open(server.connectionOptions());
        ASSERT_TRUE(connection);
        const auto monitor = connection->source("mic_sink.monitor");
        ASSERT_TRUE(monitor);
        silentSource = monitor->index;
    }

    // The callback's buffers, kept under a lock of their own.
    struct Buffers
    {
        std::mutex lock;
        std::vector<std::vector<float>> list;
        void add(const std::vector<float> &buffer)
        {
            std::lock_guard guard(lock);
            list.push_back(buffer);
        }
        std::size_t count()
        {
            std::lock_guard guard(lock);
            return list.size();
        }
    };

    PulseAudioServer server;
    std::uint32_t silentSource = 0;
};

bool waitFor(const std::function<bool()> &done)
{
    return waitUntil(done, std::chrono::seconds(10));
}

} // namespace

TEST_F(LiveCapture, FortyEightKilohertzBuffersBecomeSixteenKilohertzSamples)
{
    AudioProcessor processor;
    Buffers buffers;
    processor.startRecordingLive(std::nullopt, [&buffers](const std::vector<float> &buffer) { buffers.add(buffer); });
    ASSERT_TRUE(waitFor([&] { return buffers.count() >= 6; }));
    processor.stopRecording();
    EXPECT_EQ(processor.audioEngine(), nullptr);

    std::lock_guard guard(buffers.lock);
    std::size_t total = 0;
    for (const auto &buffer : buffers.list) {
        EXPECT_EQ(buffer.size(), 533u);
        total += buffer.size();
    }
    // Stopping keeps the samples, and every buffer reached the callback.
    EXPECT_EQ(processor.audioSamples().size(), total);
    const std::vector<float> rel = processor.relativeEnergy();
    ASSERT_EQ(rel.size(), buffers.list.size());
    EXPECT_EQ(rel.front(), 0.0f);
    float peak = 0;
    for (float sample : processor.audioSamples())
        peak = std::max(peak, std::abs(sample));
    EXPECT_GT(peak, 0.05f); // the sine, not silence
}

TEST_F(LiveCapture, PauseAndResumeKeepOrReplaceTheEngine)
{
    AudioProcessor processor;
    processor.startRecordingLive();
    ASSERT_TRUE(waitFor([&] { return processor.audioSamples().size() >= 533 * 3; }));
    const auto *engine = processor.audioEngine();
    processor.pauseRecording();
    std::this_thread::sleep_for(std::chrono::milliseconds(150)); // buffers already in flight may land
    const std::size_t paused = processor.audioSamples().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(processor.audioSamples().size(), paused);

    processor.resumeRecordingLive();
    EXPECT_EQ(processor.audioEngine(), engine);
    ASSERT_TRUE(waitFor([&] { return processor.audioSamples().size() > paused + 533; }));

    // Another device: a new engine on it, whose silence rates 0.
    Buffers buffers;
    processor.resumeRecordingLive(silentSource, [&buffers](const std::vector<float> &buffer) { buffers.add(buffer); });
    const auto *silentEngine = processor.audioEngine();
    EXPECT_NE(silentEngine, engine);
    ASSERT_TRUE(waitFor([&] { return buffers.count() >= 3; }));
    EXPECT_EQ(processor.relativeEnergy().back(), 0.0f);
    EXPECT_EQ(processor.audioSamples().back(), 0.0f);
    processor.pauseRecording();
    processor.resumeRecordingLive(silentSource);
    EXPECT_EQ(processor.audioEngine(), silentEngine);
    EXPECT_TRUE(processor.hasAudioBufferCallback()); // an absent callback keeps the current one
}

TEST_F(LiveCapture, CancellingTheStreamStopsCapture)
{
    AudioProcessor processor;
    auto [stream, continuation] = processor.startStreamingRecordingLive();
    for (int i = 0; i < 3; ++i) {
        const auto buffer = stream->next();
        ASSERT_TRUE(buffer);
        EXPECT_EQ(buffer->size(), 533u);
    }
    EXPECT_NE(processor.audioEngine(), nullptr);
    stream->cancel();
    EXPECT_EQ(processor.audioEngine(), nullptr);
    EXPECT_FALSE(processor.hasAudioBufferCallback());
    EXPECT_FALSE(stream->next());
}

TEST_F(LiveCapture, DevicesAndPermission)
{
    const std::vector<AudioDevice> devices = AudioProcessor::getAudioDevices();
    const auto connection = PulseConnection::open(server.connectionOptions());
    ASSERT_TRUE(connection);
    const auto sine = connection->source("sine_source");
    ASSERT_TRUE(sine);
    EXPECT_NE(std::find(devices.begin(), devices.end(), AudioDevice{sine->index, sine->description}), devices.end());
    for (const AudioDevice &device : devices)
        EXPECT_NE(device.id, silentSource) << device.name << " is a monitor";
    EXPECT_TRUE(AudioProcessor::requestRecordPermission());

    // A device that does not exist is reported; the default source records.
    AudioLogCapture log(Logging::LogLevel::error);
    AudioProcessor processor;
    processor.startRecordingLive(999999);
    EXPECT_TRUE(log.contains("Error setting Audio Unit property: 5"));
    EXPECT_TRUE(waitFor([&] { return !processor.audioSamples().empty(); }));
}

TEST(LiveCaptureWithoutServer, StreamFinishesWithTheStartError)
{
    // No server at this address: the stream ends with the error instead of throwing.
    const ScopedEnvironment environment("PULSE_SERVER", "unix:/nonexistent/orvane-test-socket");
    AudioProcessor processor;
    auto [stream, continuation] = processor.startStreamingRecordingLive();
    EXPECT_THROW(stream->next(), PulseStreamError);
    EXPECT_EQ(processor.audioEngine(), nullptr);
}
