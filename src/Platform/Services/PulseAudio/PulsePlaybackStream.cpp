#include "Platform/Services/PulseAudio/PulsePlaybackStream.h"

#include "Platform/Core/CaughtTask.h"
#include "Platform/Services/PulseAudio/PulseFunctions.h"

#include <algorithm>
#include <span>

namespace {

std::uint32_t bytesFor(std::chrono::milliseconds length, const AudioFormat &format)
{
    const auto frames = std::uint64_t(length.count()) * std::uint64_t(format.sampleRate) / 1000;
    return std::uint32_t(frames * std::uint64_t(format.channels) * sizeof(float));
}

struct OperationUnref
{
    void operator()(pa_operation *operation) const { libpulse().operation_unref(operation); }
};

// Sends a stream command whose answer nobody waits for.
void send(pa_operation *operation)
{
    std::unique_ptr<pa_operation, OperationUnref> release(operation);
}

} // namespace

void PulsePlaybackStream::StreamRelease::operator()(pa_stream *stream) const
{
    libpulse().stream_set_write_callback(stream, nullptr, nullptr);
    libpulse().stream_set_state_callback(stream, nullptr, nullptr);
    libpulse().stream_disconnect(stream);
    libpulse().stream_unref(stream);
}

PulsePlaybackStream::PulsePlaybackStream(Options options) : m_options(std::move(options)) {}

PulsePlaybackStream::~PulsePlaybackStream()
{
    stop();
}

void PulsePlaybackStream::start(Render render)
{
    stop();
    std::string failure;
    std::shared_ptr<PulseConnection> connection = PulseConnection::open(m_options.connection, &failure);
    if (!connection)
        throw AudioOutputError(failure);
    {
        PulseConnection::Lock lock(*connection);
        m_render = std::move(render);
        m_paused = true;
        m_stream = connectStream(*connection, failure);
        if (!m_stream)
            m_render = nullptr;
    }
    if (!m_stream)
        throw AudioOutputError(failure); // the connection closes on the way out
    m_connection = std::move(connection);
}

std::unique_ptr<pa_stream, PulsePlaybackStream::StreamRelease>
PulsePlaybackStream::connectStream(PulseConnection &connection, std::string &failure)
{
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, std::uint32_t(m_options.format.sampleRate),
                              std::uint8_t(m_options.format.channels)};
    std::unique_ptr<pa_stream, StreamRelease> stream(
        libpulse().stream_new(connection.context(), m_options.streamName.c_str(), &spec, nullptr));
    if (!stream) {
        failure = libpulse().strerror(libpulse().context_errno(connection.context()));
        return nullptr;
    }
    libpulse().stream_set_write_callback(stream.get(), &PulsePlaybackStream::onWritable, this);

    // A short target buffer: what is flushed away is heard again within it.
    pa_buffer_attr buffer{};
    buffer.maxlength = std::uint32_t(-1);
    buffer.tlength = bytesFor(m_options.bufferLength, m_options.format);
    // No prebuffering: the stream runs from uncorking to corking, and after an
    // underrun the server plays on in silence and drops what arrives late, so
    // the sound stays on the wall clock that the player's position follows.
    buffer.prebuf = 0;
    buffer.minreq = bytesFor(m_options.bufferLength / 4, m_options.format);
    buffer.fragsize = std::uint32_t(-1);
    const auto flags = pa_stream_flags_t(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    libpulse().stream_set_state_callback(stream.get(), &PulsePlaybackStream::onStateChanged, &connection);
    const bool connected =
        libpulse().stream_connect_playback(stream.get(), nullptr, &buffer, flags, nullptr, nullptr) == 0
        && connection.waitLocked([&] {
               const pa_stream_state_t state = libpulse().stream_get_state(stream.get());
               return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
           })
        && libpulse().stream_get_state(stream.get()) == PA_STREAM_READY;
    if (!connected) {
        const int error = libpulse().context_errno(connection.context());
        failure = error ? libpulse().strerror(error) : "Timeout";
        return nullptr;
    }
    return stream;
}

void PulsePlaybackStream::stop()
{
    if (!m_connection)
        return;
    {
        PulseConnection::Lock lock(*m_connection);
        m_stream.reset();
        m_render = nullptr;
        m_paused = true;
    }
    m_connection.reset();
}

bool PulsePlaybackStream::isRunning() const
{
    if (!m_stream)
        return false;
    PulseConnection::Lock lock(*m_connection);
    return libpulse().stream_get_state(m_stream.get()) == PA_STREAM_READY;
}

void PulsePlaybackStream::pause()
{
    if (!m_stream)
        return;
    PulseConnection::Lock lock(*m_connection);
    // Set under the loop lock: no render runs after this returns.
    m_paused = true;
    send(libpulse().stream_cork(m_stream.get(), 1, nullptr, nullptr));
    send(libpulse().stream_flush(m_stream.get(), nullptr, nullptr));
}

void PulsePlaybackStream::resume()
{
    if (!m_stream)
        return;
    PulseConnection::Lock lock(*m_connection);
    send(libpulse().stream_flush(m_stream.get(), nullptr, nullptr));
    m_paused = false;
    // Fill the buffer before the stream runs, so that it starts with sound.
    write();
    send(libpulse().stream_cork(m_stream.get(), 0, nullptr, nullptr));
}

void PulsePlaybackStream::onWritable(pa_stream *, std::size_t, void *self)
{
    static_cast<PulsePlaybackStream *>(self)->write();
}

void PulsePlaybackStream::onStateChanged(pa_stream *, void *connection)
{
    static_cast<PulseConnection *>(connection)->signal();
}

void PulsePlaybackStream::write()
{
    if (m_paused || !m_stream || !m_render)
        return;
    const std::size_t frameBytes = std::size_t(m_options.format.channels) * sizeof(float);
    std::size_t room = libpulse().stream_writable_size(m_stream.get());
    while (room >= frameBytes && room != std::size_t(-1)) {
        void *data = nullptr;
        std::size_t bytes = room;
        if (libpulse().stream_begin_write(m_stream.get(), &data, &bytes) < 0 || !data)
            return;
        bytes -= bytes % frameBytes;
        if (bytes == 0) {
            libpulse().stream_cancel_write(m_stream.get());
            return;
        }
        // A render that fails is heard as silence for its stretch; the next one plays on.
        const std::span<float> samples(static_cast<float *>(data), bytes / sizeof(float));
        if (!runCaught("PulseAudio", [&] { m_render(samples); }))
            std::fill(samples.begin(), samples.end(), 0.0f);
        if (libpulse().stream_write(m_stream.get(), data, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0)
            return;
        room = libpulse().stream_writable_size(m_stream.get());
    }
}
