#include "Capture/MicrophoneCapture.h"

#include "Capture/MeetingAudioError.h"
#include "Capture/SampleBufferConverter.h"
#include "Platform/Console.h"
#include "Platform/PulseAudio/PulseConnection.h"
#include "Platform/PulseAudio/PulseRecordStream.h"
#include "Platform/PulseAudio/PulseSubscription.h"
#include "Platform/QueuedCall.h"
#include "Platform/VideoError.h"

#include <chrono>

namespace {
constexpr std::size_t tapFrames = 4096;
}

MicrophoneCapture::MicrophoneCapture(Options options)
    : m_options(std::move(options)), m_self(std::make_shared<MicrophoneCapture *>(this))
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
    const auto source = m_options.connection ? m_options.connection->defaultSource() : std::nullopt;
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
    std::weak_ptr<MicrophoneCapture *> self = m_self;
    options.interleavedHandler = [queue, track](AudioSampleBuffer buffer) {
        queue->post([track, buffer = std::move(buffer)] {
            const auto writer = track.lock();
            if (!writer)
                return;
            const auto pcm = SampleBufferConverter::convertToPCMBuffer(buffer);
            if (!pcm)
                return;
            try {
                writer->write(*pcm);
            } catch (const VideoError &error) {
                Console::print(std::string("MeetingAudioCaptureManager: Error writing mic buffer: ") +
                               error.what());
            }
        });
    };
    options.failureHandler = [self] {
        // The recorded source went away: a configuration change.
        QueuedCall::postToApplication([self] {
            const auto owner = self.lock();
            if (owner && *owner && (*owner)->m_options.onConfigurationChange)
                (*owner)->m_options.onConfigurationChange();
        });
    };
    auto stream = PulseRecordStream::open(m_options.connection, options);
    if (!stream)
        throw MeetingAudioError(MeetingAudioError::Code::engineSetupFailed);
    m_stream = std::move(stream);
}

void MicrophoneCapture::followConfiguration()
{
    const auto source = m_options.connection->defaultSource();
    m_defaultSourceAtStart = source ? source->name : std::string();
    m_subscription = std::make_unique<PulseSubscription>(
        m_options.connection, PulseSubscription::Server, [this](const PulseSubscription::Event &) {
            const auto source = m_options.connection->defaultSource();
            const std::string name = source ? source->name : std::string();
            if (name == m_defaultSourceAtStart)
                return;
            m_defaultSourceAtStart = name;
            if (m_stream && m_options.onConfigurationChange)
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
    cancelRestart();
    m_subscription.reset();
    stopStream();
    auto closed = std::make_shared<std::promise<void>>();
    std::shared_future<void> isClosed = closed->get_future().share();
    if (!m_track) {
        closed->set_value();
        return isClosed;
    }
    m_writerQueue.post([track = std::move(m_track), closed] {
        try {
            track->close();
        } catch (const VideoError &error) {
            Console::print(std::string("MeetingAudioCaptureManager: Error writing mic buffer: ") + error.what());
        }
        closed->set_value();
    });
    return isClosed;
}

void MicrophoneCapture::cancelRestart()
{
    ++m_restarts;
    m_restartCancel.request();
    m_restartWaits.run([] {});
    m_restartCancel.reset();
}

void MicrophoneCapture::restartAudioEngine()
{
    if (!m_track)
        return;
    Console::print("MeetingAudioCaptureManager: Restarting audio engine...");
    stopStream();
    const std::uint64_t restart = ++m_restarts;
    Clock *clock = m_options.clock;
    const Clock::SteadyTime deadline = clock->steadyNow() + std::chrono::milliseconds(500);
    const StopSignal *cancel = &m_restartCancel;
    std::weak_ptr<MicrophoneCapture *> self = m_self;
    m_restartWaits.post([clock, deadline, cancel, self, restart] {
        // A stop cuts the wait short; the stop has then ended the restart too.
        cancel->sleepUntil(*clock, deadline);
        QueuedCall::postToApplication([self, restart] {
            const auto owner = self.lock();
            if (owner && *owner && (*owner)->m_restarts == restart)
                (*owner)->reopenAfterRestart();
        });
    });
}

void MicrophoneCapture::reopenAfterRestart()
{
    if (!m_track)
        return;
    try {
        const auto source = m_options.connection->defaultSource();
        if (!source)
            throw MeetingAudioError(MeetingAudioError::Code::engineSetupFailed);
        m_sourceName = source->name;
        openStream(m_sourceName);
        m_defaultSourceAtStart = m_sourceName;
        Console::print("MeetingAudioCaptureManager: Audio engine restarted successfully");
    } catch (const std::exception &error) {
        Console::print(std::string("MeetingAudioCaptureManager: Failed to restart audio engine: ") + error.what());
    }
}
