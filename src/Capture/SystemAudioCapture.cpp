#include "Capture/SystemAudioCapture.h"

#include "Capture/MeetingAudioError.h"
#include "Capture/SampleBufferConverter.h"
#include "Capture/SystemAudioMixer.h"
#include "Platform/Core/Console.h"
#include "Platform/Core/QueuedCall.h"
#include "Platform/Services/PulseAudio/PulseConnection.h"
#include "Platform/Services/PulseAudio/PulseRecordStream.h"
#include "Platform/Services/PulseAudio/PulseSubscription.h"

#include <set>

namespace {
// 20 ms at 48 kHz: the mix is made in steps of this many frames.
constexpr std::size_t paceFrames = 960;
// The pace and the per-input streams arrive in fragments of 40 ms: every
// fragment wakes the sound server's loop thread, and the recording's latency
// does not matter; the mix's delay covers a fragment and its jitter.
constexpr std::uint32_t fragmentMicroseconds = 40000;
// The mix goes on to be converted and written in runs of this many pace
// buffers (80 ms): the short pace keeps the per-input streams in step, and
// only the mixing needs it.
constexpr std::size_t paceBuffersPerHandOn = 4;

} // namespace

SystemAudioCapture::SystemAudioCapture(Options options)
    : m_options(std::move(options))
    , m_connection(m_options.connection)
    , m_track({m_options.clock, "MeetingAudioCaptureManager: Error writing system audio: ", m_options.onAudioLost,
               m_options.onWritesFailing})
    , m_self(std::make_shared<SystemAudioCapture *>(this))
    , m_reconnector(PulseReconnector::optionsFor(m_options.connection, m_options.clock))
{
}

SystemAudioCapture::~SystemAudioCapture()
{
    *m_self = nullptr;
    stop();
}

void SystemAudioCapture::setupSystemAudioFile(const std::filesystem::path &outputPath, FileDescriptor file)
{
    stop();
    m_track.open(outputPath, AACTrackWriter::Format{sampleRate, channelCount}, std::move(file));
}

void SystemAudioCapture::setupSystemAudioCapture()
{
    const auto sink = m_connection ? m_connection->defaultSink() : std::nullopt;
    if (!sink || sink->monitorSourceName.empty())
        throw MeetingAudioError(MeetingAudioError::Code::noOutputDevice);
    m_sinkName = sink->name;
    m_monitorName = sink->monitorSourceName;
}

void SystemAudioCapture::start()
{
    if (m_monitorName.empty())
        throw MeetingAudioError(MeetingAudioError::Code::noOutputDevice);
    openStreams();
    subscribe();
    m_track.gap().begin();
}

void SystemAudioCapture::openStreams()
{
    m_wholeMonitor = false;
    const auto delayFrames = static_cast<std::size_t>(m_options.mixDelay.count()) * sampleRate / 1000;
    m_mixer = std::make_unique<SystemAudioMixer>(channelCount, delayFrames);
    openPace();
    followSinkInputs();
}

void SystemAudioCapture::subscribe()
{
    m_subscription = std::make_unique<PulseSubscription>(
        m_connection, PulseSubscription::SinkInputs | PulseSubscription::Server,
        [this](const PulseSubscription::Event &event) {
            if (event.facility == PulseSubscription::Server) {
                const auto sink = m_connection->defaultSink();
                // No default sink: the monitor's loss reports itself.
                if (!sink || sink->name == m_sinkName)
                    return;
                // A new default sink: its monitor paces and feeds the mix from now on.
                stopStreams();
                m_sinkName = sink->name;
                m_monitorName = sink->monitorSourceName;
                padToWallClock();
                try {
                    openStreams();
                } catch (const MeetingAudioError &) {
                    Console::log("MeetingAudioCaptureManager", "Cannot record the new default output");
                    loseAudio();
                }
                return;
            }
            followSinkInputs();
        });
}

void SystemAudioCapture::openPace()
{
    PulseRecordStream::Options options;
    options.streamName = "Lumora system audio";
    options.sourceName = m_monitorName;
    options.sampleRate = sampleRate;
    options.channelCount = channelCount;
    options.framesPerBuffer = paceFrames;
    options.dontMove = true;
    options.fragmentMicroseconds = fragmentMicroseconds;
    SystemAudioMixer *mixer = m_mixer.get();
    std::weak_ptr<AACTrackWriter> track = m_track.writer();
    const std::uint64_t number = ++m_paceNumber;
    options.failureHandler = [self = std::weak_ptr(m_self), number] {
        // The monitor, or the server, went away.
        QueuedCall::postToApplication([self, number] {
            const auto owner = self.lock();
            if (owner && *owner && (*owner)->m_paceNumber == number && (*owner)->m_pace)
                (*owner)->loseAudio();
        });
    };
    options.interleavedHandler = [this, mixer, track](AudioSampleBuffer buffer) {
        // On the loop thread, with the loop lock held, like every use of the mixer.
        // The mix replaces the monitor's samples in the buffer that carries them.
        const std::size_t samples = buffer.frameCount * std::size_t(channelCount);
        buffer.data.resize(samples * sizeof(float));
        if (!m_wholeMonitor)
            mixer->pace({reinterpret_cast<float *>(buffer.data.data()), samples});
        if (m_mixed.frameCount == 0) {
            m_mixed = std::move(buffer);
            m_mixed.data.reserve(paceBuffersPerHandOn * samples * sizeof(float));
        } else {
            m_mixed.data.insert(m_mixed.data.end(), buffer.data.begin(), buffer.data.end());
            m_mixed.frameCount += buffer.frameCount;
        }
        if (m_mixed.frameCount >= paceBuffersPerHandOn * paceFrames)
            handOnMixed(track);
    };
    m_pace = openStream(options);
    if (!m_pace)
        throw MeetingAudioError(MeetingAudioError::Code::engineSetupFailed);
}

std::unique_ptr<PulseRecordStream> SystemAudioCapture::openStream(const PulseRecordStream::Options &options) const
{
    if (m_options.openStream)
        return m_options.openStream(m_connection, options);
    return PulseRecordStream::open(m_connection, options);
}

void SystemAudioCapture::followSinkInputs()
{
    if (!m_pace || m_wholeMonitor)
        return;
    const auto sink = m_connection->sink(m_sinkName);
    if (!sink)
        return;
    std::set<std::uint32_t> wanted;
    for (const PulseSinkInput &input : m_connection->sinkInputs())
        if (input.sinkIndex == sink->index && input.processId != m_options.ownProcessId)
            wanted.insert(input.index);

    for (auto it = m_inputs.begin(); it != m_inputs.end();) {
        if (wanted.count(it->first)) {
            ++it;
            continue;
        }
        it->second.reset();
        PulseConnection::Lock lock(*m_connection);
        m_mixer->removeInput(it->first);
        it = m_inputs.erase(it);
    }
    for (std::uint32_t index : wanted) {
        if (m_inputs.count(index))
            continue;
        {
            PulseConnection::Lock lock(*m_connection);
            m_mixer->addInput(index);
        }
        PulseRecordStream::Options options;
        options.streamName = "Lumora system audio input";
        options.sourceName = m_monitorName;
        options.monitorSinkInput = index;
        options.sampleRate = sampleRate;
        options.channelCount = channelCount;
        options.framesPerBuffer = paceFrames / 4;
        options.dontMove = true;
        options.fragmentMicroseconds = fragmentMicroseconds;
        SystemAudioMixer *mixer = m_mixer.get();
        options.interleavedHandler = [mixer, index](AudioSampleBuffer buffer) {
            mixer->append(index, reinterpret_cast<const float *>(buffer.data.data()), buffer.frameCount);
        };
        auto stream = openStream(options);
        if (stream) {
            m_inputs.emplace(index, std::move(stream));
            continue;
        }
        {
            PulseConnection::Lock lock(*m_connection);
            m_mixer->removeInput(index);
        }
        if (!m_connection->sinkInputs().empty() && refusesInputMonitoring(index))
            return;
    }
}

// A stream of a sink input that still plays could not be opened: the server
// does not monitor single streams. The whole monitor goes in for the rest of
// the recording. Whether that happened.
bool SystemAudioCapture::refusesInputMonitoring(std::uint32_t index)
{
    bool stillPlays = false;
    for (const PulseSinkInput &input : m_connection->sinkInputs())
        stillPlays = stillPlays || input.index == index;
    if (!stillPlays)
        return false;
    m_inputs.clear();
    m_wholeMonitor = true;
    Console::log("MeetingAudioCaptureManager",
                 "The sound server cannot record single streams; the system audio includes Lumora's own sound");
    return true;
}

void SystemAudioCapture::stopStreams()
{
    m_inputs.clear();
    m_pace.reset();
}

void SystemAudioCapture::stop()
{
    stopAndClose().wait();
}

std::shared_future<void> SystemAudioCapture::stopAndClose()
{
    m_reconnector.stop();
    m_subscription.reset();
    const bool wasRecording = m_pace != nullptr;
    stopStreams();
    // Only the loop thread used the mixer and the mixed audio, and no stream
    // is left to call them.
    m_mixer.reset();
    handOnMixed(m_track.writer());
    // A track that missed its last seconds still ends at the stop.
    if (!wasRecording)
        padToWallClock();
    CaptureTrack::Closing closing = m_track.close(m_options.beforeTrackCloses);
    m_track.gap().end();
    // Through the sample handler queue, so that the buffers it still converts
    // reach the writer queue before the close does.
    m_sampleHandlerQueue.post([this, task = std::move(closing.task)] { m_track.post(task); });
    return closing.closed;
}

void SystemAudioCapture::handOnMixed(const std::weak_ptr<AACTrackWriter> &track)
{
    if (m_mixed.frameCount == 0)
        return;
    m_sampleHandlerQueue.post([this, track, buffer = std::move(m_mixed)]() mutable {
        handleSystemAudioBuffer(std::move(buffer), track);
    });
    m_mixed = AudioSampleBuffer{};
}

void SystemAudioCapture::handleSystemAudioBuffer(AudioSampleBuffer buffer, const std::weak_ptr<AACTrackWriter> &track)
{
    auto pcm = SampleBufferConverter::convertToPCMBuffer(buffer);
    if (!pcm)
        return;
    m_track.post([this, track, pcm = std::move(*pcm)] { m_track.write(track, pcm); });
}

void SystemAudioCapture::loseAudio()
{
    m_subscription.reset();
    stopStreams();
    if (!m_track.gap().isAudioLost())
        Console::log("MeetingAudioCaptureManager", "System audio lost; recording it again once the output is back");
    m_track.gap().setAudioLost(true);
    m_reconnector.start(
        [this](std::shared_ptr<PulseConnection> connection) { return resume(std::move(connection)); });
}

bool SystemAudioCapture::resume(std::shared_ptr<PulseConnection> connection)
{
    if (!m_track.isOpen())
        return true;
    padToWallClock();
    const auto sink = connection ? connection->defaultSink() : std::nullopt;
    if (!sink || sink->monitorSourceName.empty())
        return false;
    m_connection = std::move(connection);
    m_sinkName = sink->name;
    m_monitorName = sink->monitorSourceName;
    try {
        openStreams();
    } catch (const MeetingAudioError &) {
        stopStreams();
        return false;
    }
    subscribe();
    Console::log("MeetingAudioCaptureManager", "System audio recorded again from " + m_sinkName);
    m_track.gap().setAudioLost(false);
    return true;
}

void SystemAudioCapture::padToWallClock()
{
    if (!m_track.isOpen())
        return;
    // What the old streams mixed goes first; no stream is left to add to it.
    handOnMixed(m_track.writer());
    // Through the sample handler queue, behind the buffers it still converts.
    m_sampleHandlerQueue.post([this, fill = m_track.fillTask()] { m_track.post(fill); });
}
