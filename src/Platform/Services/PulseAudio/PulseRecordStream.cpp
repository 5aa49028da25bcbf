#include "Platform/Services/PulseAudio/PulseRecordStream.h"

#include "Platform/Core/CaughtTask.h"
#include "Platform/Services/PulseAudio/PulseFunctions.h"

#include <algorithm>

static_assert(PulseStreamError::noSuchEntity == PA_ERR_NOENTITY);
static_assert(PulseStreamError::connectionRefused == PA_ERR_CONNECTIONREFUSED);
static_assert(PulseStreamError::unknown == PA_ERR_UNKNOWN);
static_assert(PulseStreamError::invalid == PA_ERR_INVALID);
static_assert(PulseStreamError::notSupported == PA_ERR_NOTSUPPORTED);
static_assert(PulseStreamError::notImplemented == PA_ERR_NOTIMPLEMENTED);

void PulseRecordStream::StreamDelete::operator()(pa_stream *stream) const
{
    libpulse().stream_set_read_callback(stream, nullptr, nullptr);
    libpulse().stream_set_state_callback(stream, nullptr, nullptr);
    libpulse().stream_disconnect(stream);
    libpulse().stream_unref(stream);
}

PulseRecordStream::PulseRecordStream(std::shared_ptr<PulseConnection> connection, const Options &options, BufferHandler handler)
    : m_connection(std::move(connection))
    , m_handler(std::move(handler))
    , m_framesPerBuffer(std::max<std::uint32_t>(1, options.framesPerBuffer))
    , m_interleavedHandler(options.interleavedHandler)
    , m_failureHandler(options.failureHandler)
{
    if (!m_connection || !m_connection->isConnected())
        throw PulseStreamError("no connection to the sound server", PA_ERR_CONNECTIONTERMINATED);
    std::string sourceName = options.sourceName.value_or(std::string());
    std::uint32_t rate = options.sampleRate.value_or(0);
    int channelCount = options.channelCount.value_or(0);
    if (rate == 0 || channelCount <= 0) {
        const std::optional<PulseSource> source =
            options.sourceName ? m_connection->source(*options.sourceName) : m_connection->defaultSource();
        if (!source || source->sampleRate == 0 || source->channels == 0)
            throw PulseStreamError("no such source: " + options.sourceName.value_or("(default)"), PA_ERR_NOENTITY);
        sourceName = source->name;
        rate = rate ? rate : source->sampleRate;
        channelCount = channelCount > 0 ? channelCount : int(source->channels);
    }
    if (channelCount > int(PA_CHANNELS_MAX))
        throw PulseStreamError("too many channels for " + sourceName, PA_ERR_INVALID);
    m_format = PCMFormat{double(rate), channelCount};

    PulseConnection::Lock lock(*m_connection);
    // A failure leaves no stream behind; it is released while the lock is held.
    auto fail = [this](const std::string &message) {
        const int code = libpulse().context_errno(m_connection->context());
        m_stream.reset();
        throw PulseStreamError(message, code);
    };
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, std::uint8_t(channelCount)};
    if (!libpulse().sample_spec_valid(&spec))
        throw PulseStreamError("no valid sample layout for " + sourceName, PA_ERR_INVALID);
    m_stream.reset(libpulse().stream_new(m_connection->context(), options.streamName.c_str(), &spec, nullptr));
    if (!m_stream)
        fail("cannot make a record stream");
    if (options.monitorSinkInput && libpulse().stream_set_monitor_stream(m_stream.get(), *options.monitorSinkInput) < 0)
        fail("cannot limit the record stream to one sink input");
    libpulse().stream_set_state_callback(
        m_stream.get(), [](pa_stream *, void *self) { static_cast<PulseRecordStream *>(self)->stateChanged(); }, this);
    libpulse().stream_set_read_callback(
        m_stream.get(),
        [](pa_stream *, std::size_t, void *self) { static_cast<PulseRecordStream *>(self)->readAvailable(); }, this);
    // Fragments of one buffer's length keep the delivery close to the tap's pace.
    pa_buffer_attr attributes{};
    attributes.maxlength = std::uint32_t(-1);
    const std::uint32_t bytesPerFrame = std::uint32_t(sizeof(float)) * std::uint32_t(channelCount);
    attributes.fragsize = m_framesPerBuffer * bytesPerFrame;
    if (options.fragmentMicroseconds) {
        attributes.fragsize = std::uint32_t(libpulse().usec_to_bytes(*options.fragmentMicroseconds, &spec));
        attributes.fragsize = std::max(bytesPerFrame, attributes.fragsize - attributes.fragsize % bytesPerFrame);
    }
    int flags = PA_STREAM_ADJUST_LATENCY;
    if (options.dontMove)
        flags |= PA_STREAM_DONT_MOVE;
    // No name: the server's default source.
    const char *device = sourceName.empty() ? nullptr : sourceName.c_str();
    const int status = libpulse().stream_connect_record(m_stream.get(), device, &attributes, pa_stream_flags_t(flags));
    if (status < 0)
        fail("cannot record " + sourceName);
    const bool ready = m_connection->waitLocked([this] {
        const pa_stream_state_t state = libpulse().stream_get_state(m_stream.get());
        return state == PA_STREAM_READY || state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
    });
    if (!ready || libpulse().stream_get_state(m_stream.get()) != PA_STREAM_READY)
        fail("the server did not start recording " + sourceName);
}

std::unique_ptr<PulseRecordStream> PulseRecordStream::open(std::shared_ptr<PulseConnection> connection,
                                                           const Options &options, BufferHandler handler)
{
    try {
        return std::make_unique<PulseRecordStream>(std::move(connection), options, std::move(handler));
    } catch (const PulseStreamError &) {
        return nullptr;
    }
}

std::uint32_t PulseRecordStream::index() const
{
    PulseConnection::Lock lock(*m_connection);
    return m_stream ? libpulse().stream_get_index(m_stream.get()) : PA_INVALID_INDEX;
}

void PulseRecordStream::stateChanged()
{
    m_connection->signal();
    const pa_stream_state_t state = libpulse().stream_get_state(m_stream.get());
    if (state == PA_STREAM_READY)
        m_ready = true;
    // Only a stream that once recorded fails later; a refused start is the constructor's error.
    if (!m_ready || PA_STREAM_IS_GOOD(state) || m_failed.exchange(true))
        return;
    if (m_failureHandler)
        runCaught("PulseAudio", m_failureHandler);
}

PulseRecordStream::~PulseRecordStream()
{
    if (!m_stream)
        return;
    PulseConnection::Lock lock(*m_connection);
    m_stream.reset();
}

bool PulseRecordStream::setCorked(bool corked)
{
    PulseConnection::Lock lock(*m_connection);
    return m_connection->finish(libpulse().stream_cork(m_stream.get(), corked ? 1 : 0, nullptr, nullptr));
}

void PulseRecordStream::readAvailable()
{
    while (libpulse().stream_readable_size(m_stream.get()) > 0) {
        const void *data = nullptr;
        std::size_t bytes = 0;
        if (libpulse().stream_peek(m_stream.get(), &data, &bytes) < 0)
            return;
        if (bytes == 0)
            return;
        const std::size_t frames = bytes / (sizeof(float) * std::size_t(m_format.channelCount));
        const auto *samples = static_cast<const float *>(data); // null for a hole: silence
        // Nothing may unwind into the server's loop: a fragment that cannot be
        // taken (no memory for its buffer) is lost, and the next one is read.
        runCaught("PulseAudio", [&] {
            if (m_interleavedHandler)
                deliverInterleaved(samples, frames);
            else
                deliverBuffers(samples, frames);
        });
        libpulse().stream_drop(m_stream.get());
    }
}

void PulseRecordStream::deliverBuffers(const float *samples, std::size_t frames)
{
    const int channels = m_format.channelCount;
    for (std::size_t frame = 0; frame < frames;) {
        if (!m_pending) {
            m_pending.emplace(m_format, m_framesPerBuffer);
            m_pending->setFrameLength(0);
        }
        const std::uint32_t at = m_pending->frameLength();
        const std::size_t take = std::min<std::size_t>(frames - frame, m_framesPerBuffer - at);
        for (int c = 0; c < channels; ++c) {
            float *out = m_pending->channelData(c) + at;
            for (std::size_t i = 0; i < take; ++i)
                out[i] = samples ? samples[(frame + i) * std::size_t(channels) + std::size_t(c)] : 0.0f;
        }
        m_pending->setFrameLength(at + std::uint32_t(take));
        frame += take;
        if (m_pending->frameLength() == m_framesPerBuffer) {
            const PCMBuffer full = std::move(*m_pending);
            m_pending.reset();
            // A handler's failure loses its buffer alone; what follows is delivered.
            if (m_handler)
                runCaught("PulseAudio", [&] { m_handler(full); });
        }
    }
}

void PulseRecordStream::deliverInterleaved(const float *samples, std::size_t frames)
{
    const std::size_t channels = std::size_t(m_format.channelCount);
    if (samples)
        m_pendingInterleaved.insert(m_pendingInterleaved.end(), samples, samples + frames * channels);
    else
        m_pendingInterleaved.insert(m_pendingInterleaved.end(), frames * channels, 0.0f);
    const std::size_t bufferSamples = std::size_t(m_framesPerBuffer) * channels;
    std::size_t at = 0;
    while (m_pendingInterleaved.size() - at >= bufferSamples) {
        AudioSampleBuffer buffer;
        buffer.description = {m_format.sampleRate, AudioSampleBuffer::SampleFormat::float32,
                              AudioSampleBuffer::Layout::interleaved, std::uint32_t(sizeof(float) * channels),
                              std::uint32_t(channels)};
        buffer.frameCount = m_framesPerBuffer;
        const auto *bytes = reinterpret_cast<const std::uint8_t *>(m_pendingInterleaved.data() + at);
        buffer.data.assign(bytes, bytes + bufferSamples * sizeof(float));
        at += bufferSamples;
        runCaught("PulseAudio", [&] { m_interleavedHandler(std::move(buffer)); });
    }
    m_pendingInterleaved.erase(m_pendingInterleaved.begin(), m_pendingInterleaved.begin() + std::ptrdiff_t(at));
}
