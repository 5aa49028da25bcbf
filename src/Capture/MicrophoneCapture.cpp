#include "Capture/MicrophoneCapture.h"

#include "Capture/MeetingAudioError.h"
#include "Capture/SampleBufferConverter.h"
#include "Platform/Core/Console.h"
#include "Platform/Core/QueuedCall.h"
#include "Platform/Services/PulseAudio/PulseConnection.h"
#include "Platform/Services/PulseAudio/PulseRecordStream.h"
#include "Platform/Services/PulseAudio/PulseSubscription.h"

#include <chrono>

namespace {
constexpr std::size_t tapFrames = 4096;
constexpr auto restartWait = std::chrono::milliseconds(500);

PulseReconnector::Options reconnection(const MicrophoneCapture::Options &options)
{
    PulseReconnector::Options reconnect = PulseReconnector::optionsFor(options.connection, options.clock);
    reconnect.firstDelay = restartWait;
    return reconnect;
}
} // namespace

MicrophoneCapture::MicrophoneCapture(Options options)
    : m_options(std::move(options))
    , m_connection(m_options.connection)
    , m_track({m_options.clock, "MeetingAudioCaptureManager: Error writing mic buffer: ", m_options.onAudioLost,
               m_options.onWritesFailing})
    , m_self(std::make_shared<MicrophoneCapture *>(this))
    , m_reconnector(reconnection(m_options))
{
}

MicrophoneCapture::~MicrophoneCapture()
{
    *m_self = nullptr;
    stop();
}

std::optional<AACTrackWriter::Format> MicrophoneCapture::trackFormat() const
{
    return m_track.format();
}

void MicrophoneCapture::setupMicCapture(const std::filesystem::path &outputPath, FileDescriptor file)
{
    const auto source = m_connection ? m_connection->defaultSource() : std::nullopt;
    if (!source)
        throw MeetingAudioError(MeetingAudioError::Code::engineSetupFailed);
    stop();
    m_track.open(outputPath, AACTrackWriter::Format{static_cast<int>(source->sampleRate), source->channels},
                 std::move(file));
    m_sourceName = source->name;
}

void MicrophoneCapture::start()
{
    if (!m_track.isOpen())
        throw MeetingAudioError(MeetingAudioError::Code::engineSetupFailed);
    openStream(m_sourceName);
    followConfiguration();
    m_track.gap().begin();
}

void MicrophoneCapture::openStream(const std::string &source)
{
    PulseRecordStream::Options options;
    options.streamName = "Lumora microphone";
    options.sourceName = source;
    options.framesPerBuffer = tapFrames;
    // Held to its source: a new default source restarts the track instead.
    options.dontMove = true;
    // Fragments of one tap buffer: nothing reads the microphone sooner than a
    // whole buffer, and shorter ones would only wake the sound thread more often.
    CaptureTrack *track = &m_track;
    std::weak_ptr<MicrophoneCapture *> self = m_self;
    options.interleavedHandler = [track, writer = m_track.writer()](AudioSampleBuffer buffer) {
        track->post([track, writer, buffer = std::move(buffer)] {
            if (writer.expired())
                return;
            if (const auto pcm = SampleBufferConverter::convertToPCMBuffer(buffer))
                track->write(writer, *pcm);
        });
    };
    const std::uint64_t number = ++m_streamNumber;
    options.failureHandler = [self, number] {
        // The recorded source, or the server, went away: the audio is lost
        // until a restart records again.
        QueuedCall::postToApplication([self, number] {
            const auto owner = self.lock();
            if (!owner || !*owner || (*owner)->m_streamNumber != number || !(*owner)->m_stream)
                return;
            MicrophoneCapture &capture = **owner;
            capture.m_track.gap().setAudioLost(true);
            // A server that went away has failed the connection before its streams.
            const bool serverLost = !capture.m_connection || !capture.m_connection->isConnected();
            if (capture.m_options.onConfigurationChange)
                capture.m_options.onConfigurationChange(serverLost ? ConfigurationChange::soundServerLost
                                                                   : ConfigurationChange::sourceLost);
        });
    };
    auto stream = PulseRecordStream::open(m_connection, options);
    if (!stream)
        throw MeetingAudioError(MeetingAudioError::Code::engineSetupFailed);
    m_stream = std::move(stream);
}

void MicrophoneCapture::followConfiguration()
{
    const auto source = m_connection->defaultSource();
    m_defaultSourceAtStart = source ? source->name : std::string();
    m_subscription = std::make_unique<PulseSubscription>(
        m_connection, PulseSubscription::Server, [this](const PulseSubscription::Event &) {
            const auto source = m_connection->defaultSource();
            const std::string name = source ? source->name : std::string();
            if (name == m_defaultSourceAtStart)
                return;
            m_defaultSourceAtStart = name;
            // A failed stream reports itself.
            if (m_stream && !m_stream->hasFailed() && m_options.onConfigurationChange)
                m_options.onConfigurationChange(ConfigurationChange::newDefaultSource);
        });
}

void MicrophoneCapture::stopStream()
{
    m_stream.reset();
}

void MicrophoneCapture::stop()
{
    stopAndClose().wait();
}

std::shared_future<void> MicrophoneCapture::stopAndClose()
{
    if (m_reconnector.isTrying() && m_restartFailure)
        Console::print("MeetingAudioCaptureManager: Failed to restart audio engine: " + *m_restartFailure);
    m_restartFailure.reset();
    m_reconnector.stop();
    m_subscription.reset();
    // A track that missed its last seconds (lost, or restarting) still ends at the stop.
    if (!m_stream)
        padToWallClock();
    stopStream();
    CaptureTrack::Closing closing = m_track.close();
    m_track.post(std::move(closing.task));
    m_track.gap().end();
    return closing.closed;
}

void MicrophoneCapture::restartAudioEngine()
{
    if (!m_track.isOpen())
        return;
    // A restart still trying takes this one in: one restart, one outcome.
    if (!m_reconnector.isTrying())
        Console::print("MeetingAudioCaptureManager: Restarting audio engine...");
    stopStream();
    m_reconnector.start(
        [this](std::shared_ptr<PulseConnection> connection) { return reopenAfterRestart(std::move(connection)); });
}

bool MicrophoneCapture::reopenAfterRestart(std::shared_ptr<PulseConnection> connection)
{
    if (!m_track.isOpen())
        return true;
    padToWallClock();
    try {
        const auto source = connection ? connection->defaultSource() : std::nullopt;
        if (!source)
            throw MeetingAudioError(MeetingAudioError::Code::engineSetupFailed);
        m_connection = std::move(connection);
        m_sourceName = source->name;
        openStream(m_sourceName);
        followConfiguration();
    } catch (const std::exception &error) {
        // Not the restart's outcome: it tries again until it records or a stop
        // ends it. The first failed try says why it waits.
        if (!m_restartFailure)
            Console::print(std::string("MeetingAudioCaptureManager: Audio engine not back yet, trying again: ") +
                           error.what());
        m_restartFailure = error.what();
        stopStream();
        m_track.gap().setAudioLost(true);
        return false;
    }
    Console::print("MeetingAudioCaptureManager: Audio engine restarted successfully");
    m_restartFailure.reset();
    m_track.gap().setAudioLost(false);
    return true;
}

void MicrophoneCapture::padToWallClock()
{
    if (m_track.isOpen())
        m_track.post(m_track.fillTask());
}
