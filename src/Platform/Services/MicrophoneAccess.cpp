#include "Platform/Services/MicrophoneAccess.h"

#include "Platform/Services/PulseAudio/PulseConnection.h"
#include "Platform/Services/PulseAudio/PulseFunctions.h"

#include <memory>

namespace {
struct StreamRelease
{
    void operator()(pa_stream *stream) const
    {
        libpulse().stream_disconnect(stream);
        libpulse().stream_unref(stream);
    }
};
} // namespace

MicrophoneAccess::Answer MicrophoneAccess::testDefaultSource()
{
    // A server that cannot be reached, or that accepts the connection and never
    // answers, is no server as far as the user can tell.
    auto connection = PulseConnection::open();
    if (!connection)
        return Answer::noSoundServer;
    PulseConnection::Lock lock(*connection);
    const pa_sample_spec spec{PA_SAMPLE_S16LE, 16000, 1};
    // Released (disconnected) while the lock is still held.
    std::unique_ptr<pa_stream, StreamRelease> stream(
        libpulse().stream_new(connection->context(), "Microphone check", &spec, nullptr));
    if (!stream)
        return Answer::refused;
    libpulse().stream_set_state_callback(
        stream.get(), [](pa_stream *, void *owner) { static_cast<PulseConnection *>(owner)->signal(); },
        connection.get());
    if (libpulse().stream_connect_record(stream.get(), nullptr, nullptr, PA_STREAM_NOFLAGS) < 0)
        return Answer::refused;
    const bool ready = connection->waitLocked([&] {
        const pa_stream_state_t state = libpulse().stream_get_state(stream.get());
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    const bool opened = ready && libpulse().stream_get_state(stream.get()) == PA_STREAM_READY;
    libpulse().stream_set_state_callback(stream.get(), nullptr, nullptr);
    return opened ? Answer::opened : Answer::refused;
}

bool MicrophoneAccess::canOpenDefaultSource()
{
    return testDefaultSource() == Answer::opened;
}

MicrophoneAccess::ServerState MicrophoneAccess::lookAtServer()
{
    auto connection = PulseConnection::open();
    if (!connection)
        return ServerState::noSoundServer;
    return connection->defaultSource() ? ServerState::defaultSource : ServerState::noDefaultSource;
}
