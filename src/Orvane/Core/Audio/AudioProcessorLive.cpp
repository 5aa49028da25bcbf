// Live capture: an engine is a connection to the sound server, a record
// stream on one source and the converter to 16 kHz mono.
#include "Orvane/Core/Audio/AudioProcessor.h"

#include "Orvane/Utilities/Logging.h"
#include "Orvane/Utilities/WhisperError.h"
#include "Platform/Services/MicrophoneAccess.h"
#include "Platform/Services/PulseAudio/PulseRecordStream.h"

#include <algorithm>
#include <utility>

struct AudioProcessor::AudioEngine
{
    std::shared_ptr<PulseConnection> connection;
    std::unique_ptr<PCMConverter> converter;
    std::unique_ptr<PulseRecordStream> stream;
    bool paused = false; // guarded by the processor's engine lock
};

struct AudioProcessor::Handle
{
    std::mutex lock; // guards processor
    AudioProcessor *processor = nullptr;
};

AudioProcessor::AudioProcessor()
    : m_handle(std::make_shared<Handle>())
{
    m_handle->processor = this;
}

AudioProcessor::~AudioProcessor()
{
    {
        std::lock_guard lock(m_handle->lock);
        m_handle->processor = nullptr;
    }
    stopRecording();
}

std::vector<AudioDevice> AudioProcessor::getAudioDevices()
{
    const std::shared_ptr<PulseConnection> connection = PulseConnection::open();
    if (!connection) {
        Logging::error("Error: Unable to get the number of audio devices.");
        return {};
    }
    std::vector<AudioDevice> devices;
    for (const PulseSource &source : connection->sources())
        if (source.channels > 0 && !source.monitorOfSink)
            devices.push_back(AudioDevice{source.index, source.description});
    return devices;
}

bool AudioProcessor::requestRecordPermission()
{
    if (MicrophoneAccess::canOpenDefaultSource())
        return true;
    Logging::error("Microphone access denied");
    return false;
}

std::unique_ptr<AudioProcessor::AudioEngine> AudioProcessor::setupEngine(DeviceID inputDeviceID)
{
    auto engine = std::make_unique<AudioEngine>();
    engine->connection = PulseConnection::open();
    if (!engine->connection)
        throw PulseStreamError("cannot connect to the sound server", PulseStreamError::connectionRefused);

    std::optional<PulseSource> source;
    if (inputDeviceID) {
        for (const PulseSource &candidate : engine->connection->sources())
            if (candidate.index == *inputDeviceID)
                source = candidate;
        if (source)
            Logging::info("Successfully set input device.");
        else
            Logging::error("Error setting Audio Unit property: " + std::to_string(PulseStreamError::noSuchEntity));
    }
    if (!source)
        source = engine->connection->defaultSource();
    if (!source)
        throw PulseStreamError("the sound server has no source", PulseStreamError::noSuchEntity);

    const PCMFormat nodeFormat{double(source->sampleRate), int(source->channels)};
    if (!nodeFormat.isValid())
        throw WhisperError(WhisperError::Kind::audioProcessingFailed, "Failed to create node format");
    engine->converter = PCMConverter::create(nodeFormat, PCMFormat{targetSampleRate, 1});
    if (!engine->converter)
        throw WhisperError(WhisperError::Kind::audioProcessingFailed, "Failed to create audio converter");

    PCMConverter *converter = engine->converter.get();
    PulseRecordStream::Options options;
    options.sourceName = source->name;
    options.framesPerBuffer = static_cast<std::uint32_t>(std::max<std::int64_t>(1, minBufferLength()));
    options.streamName = "Orvane live capture";
    // The processor outlives the stream: stopRecording (and the destructor)
    // drop the stream before the processor goes.
    engine->stream = std::make_unique<PulseRecordStream>(engine->connection, options, [this, converter](const PCMBuffer &buffer) {
        if (buffer.format().sampleRate == targetSampleRate) {
            processBuffer(convertBufferToArray(buffer, 1024));
            return;
        }
        try {
            processBuffer(convertBufferToArray(resampleBuffer(buffer, *converter), 1024));
        } catch (const WhisperError &failure) {
            Logging::error("Failed to resample buffer: " + failure.message());
        }
    });
    return engine;
}

void AudioProcessor::startRecordingLive(DeviceID inputDeviceID, BufferCallback callback)
{
    {
        std::lock_guard lock(m_lock);
        m_audioSamples.clear();
        m_audioEnergy.clear();
    }
    replaceEngine(inputDeviceID, std::optional<BufferCallback>(std::move(callback)));
}

// The running engine is held (corked) while the new one starts, so no buffer
// of the old device lands after the switch; the new callback is in place
// before the new engine starts, since the server may hand over its first
// buffers at once. A failed start puts the old engine and callback back.
void AudioProcessor::replaceEngine(DeviceID inputDeviceID, std::optional<BufferCallback> callback)
{
    std::unique_lock engineLock(m_engineLock);
    AudioEngine *old = m_audioEngine.get();
    if (old && !old->paused)
        old->stream->setCorked(true);
    std::shared_ptr<BufferCallback> previousCallback;
    if (callback) {
        std::lock_guard lock(m_lock);
        previousCallback = std::exchange(m_audioBufferCallback, *callback ? std::make_shared<BufferCallback>(std::move(*callback)) : nullptr);
    }
    std::unique_ptr<AudioEngine> engine;
    try {
        engine = setupEngine(inputDeviceID);
    } catch (...) {
        if (callback) {
            std::lock_guard lock(m_lock);
            m_audioBufferCallback = std::move(previousCallback);
        }
        if (old && !old->paused)
            old->stream->setCorked(false);
        throw;
    }
    std::unique_ptr<AudioEngine> previous = std::exchange(m_audioEngine, std::move(engine));
    m_lastInputDevice = inputDeviceID;
    engineLock.unlock();
    // Dropped outside the lock: dropping waits for the old engine's thread.
    previous.reset();
}

AudioProcessing::StreamPair AudioProcessor::startStreamingRecordingLive(DeviceID inputDeviceID)
{
    StreamPair pair = AudioBufferStream::make();
    const std::weak_ptr<Handle> handle = m_handle;
    pair.second->setOnTermination([handle] {
        const std::shared_ptr<Handle> alive = handle.lock();
        if (!alive)
            return;
        std::lock_guard lock(alive->lock);
        if (!alive->processor)
            return;
        alive->processor->setAudioBufferCallback(nullptr);
        alive->processor->stopRecording();
    });
    const std::weak_ptr<AudioBufferStream::Continuation> continuation = pair.second;
    try {
        startRecordingLive(inputDeviceID, [continuation](const std::vector<float> &buffer) {
            if (const auto feed = continuation.lock())
                feed->yield(buffer);
        });
    } catch (...) {
        pair.second->finish(std::current_exception());
    }
    return pair;
}

void AudioProcessor::pauseRecording()
{
    std::lock_guard lock(m_engineLock);
    if (m_audioEngine && m_audioEngine->stream->setCorked(true))
        m_audioEngine->paused = true;
}

void AudioProcessor::resumeRecordingLive(DeviceID inputDeviceID, BufferCallback callback)
{
    std::unique_lock lock(m_engineLock);
    if (inputDeviceID != m_lastInputDevice) {
        lock.unlock();
        replaceEngine(inputDeviceID, callback ? std::optional<BufferCallback>(std::move(callback)) : std::nullopt);
        return;
    }
    if (m_audioEngine) {
        if (!m_audioEngine->stream->setCorked(false))
            throw PulseStreamError("the sound server did not resume recording", PulseStreamError::unknown);
        m_audioEngine->paused = false;
    }
    lock.unlock();
    if (callback)
        setAudioBufferCallback(std::move(callback));
}

void AudioProcessor::stopRecording()
{
    std::unique_ptr<AudioEngine> engine;
    {
        std::lock_guard lock(m_engineLock);
        engine = std::move(m_audioEngine);
    }
    // Dropping the stream disconnects it; the connection's thread is joined after.
    engine.reset();
}

const AudioProcessor::AudioEngine *AudioProcessor::audioEngine() const
{
    std::lock_guard lock(m_engineLock);
    return m_audioEngine.get();
}
