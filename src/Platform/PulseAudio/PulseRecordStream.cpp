#include "Platform/PulseAudio/PulseRecordStream.h"

#include <pulse/pulseaudio.h>

#include <cstring>

void PulseRecordStream::StreamRelease::operator()(pa_stream *stream) const
{
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
}

std::unique_ptr<PulseRecordStream> PulseRecordStream::open(std::shared_ptr<PulseConnection> connection,
                                                           const Options &options, BufferHandler onBuffer,
                                                           FailureHandler onFailure)
{
    if (!connection || !connection->isConnected())
        return nullptr;
    std::uint32_t rate = options.sampleRate.value_or(0);
    std::uint8_t channels = options.channels.value_or(0);
    if (rate == 0 || channels == 0) {
        const auto source = connection->source(options.source);
        if (!source)
            return nullptr;
        rate = rate ? rate : source->sampleRate;
        channels = channels ? channels : source->channels;
    }
    std::unique_ptr<PulseRecordStream> stream(
        new PulseRecordStream(std::move(connection), options, std::move(onBuffer), std::move(onFailure)));
    if (!stream->connect(rate, channels))
        return nullptr;
    return stream;
}

PulseRecordStream::PulseRecordStream(std::shared_ptr<PulseConnection> connection, const Options &options,
                                     BufferHandler onBuffer, FailureHandler onFailure)
    : m_connection(std::move(connection)), m_options(options), m_onBuffer(std::move(onBuffer)),
      m_onFailure(std::move(onFailure))
{
}

PulseRecordStream::~PulseRecordStream()
{
    PulseConnection::Lock lock(*m_connection);
    m_stream.reset();
}

std::uint32_t PulseRecordStream::index() const
{
    PulseConnection::Lock lock(*m_connection);
    return m_stream ? pa_stream_get_index(m_stream.get()) : PA_INVALID_INDEX;
}

bool PulseRecordStream::connect(std::uint32_t rate, std::uint8_t channels)
{
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, rate, channels};
    if (!pa_sample_spec_valid(&spec))
        return false;
    m_sampleRate = rate;
    m_channels = channels;
    PulseConnection::Lock lock(*m_connection);
    pa_channel_map map;
    pa_channel_map_init_auto(&map, channels, PA_CHANNEL_MAP_DEFAULT);
    m_stream.reset(pa_stream_new(m_connection->context(), m_options.name.c_str(), &spec, &map));
    if (!m_stream)
        return false;
    if (m_options.monitorSinkInput && pa_stream_set_monitor_stream(m_stream.get(), *m_options.monitorSinkInput) < 0)
        return false;
    pa_stream_set_state_callback(
        m_stream.get(), [](pa_stream *, void *self) { static_cast<PulseRecordStream *>(self)->stateChanged(); }, this);
    pa_stream_set_read_callback(
        m_stream.get(), [](pa_stream *, std::size_t, void *self) { static_cast<PulseRecordStream *>(self)->read(); },
        this);
    // Small fragments keep the delivered buffers close to real time.
    const std::uint32_t bytesPerFrame = 4u * channels;
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20000, &spec));
    attributes.fragsize -= attributes.fragsize % bytesPerFrame;
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(m_stream.get(), m_options.source.c_str(), &attributes, flags) < 0)
        return false;
    const bool ready = m_connection->waitLocked([&] {
        const pa_stream_state_t state = pa_stream_get_state(m_stream.get());
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    return ready && pa_stream_get_state(m_stream.get()) == PA_STREAM_READY;
}

void PulseRecordStream::stateChanged()
{
    m_connection->signal();
    const pa_stream_state_t state = pa_stream_get_state(m_stream.get());
    if (state == PA_STREAM_READY)
        m_ready = true;
    if (!m_ready || PA_STREAM_IS_GOOD(state) || m_failed.exchange(true))
        return;
    if (m_onFailure)
        m_onFailure();
}

void PulseRecordStream::read()
{
    const std::size_t bufferBytes = m_options.framesPerBuffer * 4u * m_channels;
    for (;;) {
        const void *data = nullptr;
        std::size_t length = 0;
        if (pa_stream_peek(m_stream.get(), &data, &length) < 0 || length == 0)
            return;
        if (data) {
            const auto *bytes = static_cast<const std::uint8_t *>(data);
            m_pending.insert(m_pending.end(), bytes, bytes + length);
        } else {
            // A hole in the record: the server lost samples; keep the time with silence.
            m_pending.insert(m_pending.end(), length, 0);
        }
        pa_stream_drop(m_stream.get());
        while (m_pending.size() >= bufferBytes) {
            AudioSampleBuffer buffer;
            buffer.description = {static_cast<double>(m_sampleRate), AudioSampleBuffer::SampleFormat::float32,
                                  AudioSampleBuffer::Layout::interleaved, 4u * m_channels, m_channels};
            buffer.frameCount = m_options.framesPerBuffer;
            buffer.data.assign(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(bufferBytes));
            m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(bufferBytes));
            if (m_onBuffer)
                m_onBuffer(std::move(buffer));
        }
    }
}
