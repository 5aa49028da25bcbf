#include "Capture/MicrophoneCapture.h"

#include "Capture/MeetingAudioError.h"
#include "Capture/SampleBufferConverter.h"
#include "Platform/Console.h"
#include "Platform/PulseAudio/PulseConnection.h"
#include "Platform/PulseAudio/PulseRecordStream.h"
#include "Platform/PulseAudio/PulseSubscription.h"
#include "Platform/QueuedCall.h"

#include <chrono>

namespace {
constexpr std::size_t tapFrames = 4096;
constexpr auto restartWait = std::chrono::milliseconds(500);

PulseReconnector::Options reconnection(const MicrophoneCapture::Options &options)
{
    PulseReconnector::Options reconnect;
    if (options.connection)
        reconnect.server = options.connection->options();
    reconnect.clock = options.clock;
    reconnect.firstDelay = restartWait;
    return reconnect;
}
} // namespace

MicrophoneCapture::MicrophoneCapture(Options options)
    : m_options(std::move(options))
    , m_connection(m_options.connection)
    , m_gap(m_options.clock, m_options.onAudioLost)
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
    if (!m_track)
        return std::nullopt;
    return m_track->format();
}

void MicrophoneCapture::setupMicCapture(const std::filesystem::path &outputPath)
{
    const auto source = m_connection ? m_connection->defaultSource() : std::nullopt;
    if (!source)
        throw MeetingAudioError(MeetingAudioError::Code::engineSetupFailed);
    auto track = std::make_shared<AACTrackWriter>(
        outputPath, AACTrackWriter::Format{static_cast<int>(source->sampleRate), source->channels});
    stop();
    m_track = std::move(track);
    m_sourceName = source->name;
}

void MicrophoneCapture::start()
{
    if (!m_track)
        throw MeetingAudioError(MeetingAudioError::Code::engineSetupFailed);
    openStream(m_sourceName);
    followConfiguration();
    m_gap.begin();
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
    std::weak_ptr<AACTrackWriter> track = m_track;
    SerialQueue *queue = &m_writerQueue;
    TrackWriteFailures *failures = &m_writeFailures;
    std::weak_ptr<MicrophoneCapture *> self = m_self;
    options.interleavedHandler = [queue, track, failures](AudioSampleBuffer buffer) {
        queue->post([track, failures, buffer = std::move(buffer)] {
            const auto writer = track.lock();
            if (!writer)
                return;
            const auto pcm = SampleBufferConverter::convertToPCMBuffer(buffer);
            if (pcm)
                failures->attempt([&] { writer->write(*pcm); });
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
            capture.m_gap.setAudioLost(true);
            if (capture.m_options.onConfigurationChange)
                capture.m_options.onConfigurationChange();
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
                m_options.onConfigurationChange();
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
    m_reconnector.stop();
    m_subscription.reset();
    // A track that missed its last seconds (lost, or restarting) still ends at the stop.
    if (!m_stream)
        padToWallClock();
    stopStream();
    m_gap.end();
    auto closed = std::make_shared<std::promise<void>>();
    std::shared_future<void> isClosed = closed->get_future().share();
    if (!m_track) {
        closed->set_value();
        return isClosed;
    }
    m_writerQueue.post([track = std::move(m_track), failures = &m_writeFailures, closed] {
        failures->attempt([&] { track->close(); });
        failures->finish();
        closed->set_value();
    });
    return isClosed;
}

void MicrophoneCapture::restartAudioEngine()
{
    if (!m_track)
        return;
    Console::print("MeetingAudioCaptureManager: Restarting audio engine...");
    stopStream();
    m_restartFailurePrinted = false;
    m_reconnector.start(
        [this](std::shared_ptr<PulseConnection> connection) { return reopenAfterRestart(std::move(connection)); });
}

bool MicrophoneCapture::reopenAfterRestart(std::shared_ptr<PulseConnection> connection)
{
    if (!m_track)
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
        Console::print("MeetingAudioCaptureManager: Audio engine restarted successfully");
        m_restartFailurePrinted = false;
        m_gap.setAudioLost(false);
        return true;
    } catch (const std::exception &error) {
        // Once per loss: the tries that follow fail alike.
        if (!m_restartFailurePrinted)
            Console::print(std::string("MeetingAudioCaptureManager: Failed to restart audio engine: ") + error.what());
        m_restartFailurePrinted = true;
        m_gap.setAudioLost(true);
        return false;
    }
}

void MicrophoneCapture::padToWallClock()
{
    if (m_track)
        m_writerQueue.post(m_gap.fill(m_track, &m_writeFailures));
}
