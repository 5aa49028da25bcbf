#pragma once

#include "Platform/Media/AudioOutput.h"
#include "Platform/Services/PulseAudio/PulseConnection.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

struct pa_stream;

// A playback stream on the sound server's default sink, fed by pulling from a
// render function on the connection's loop thread as the server asks for data.
// Flushing drops what the server holds, so the next rendered samples are heard
// next; the stream never waits to prebuffer, so it stays on the wall clock.
class PulsePlaybackStream : public AudioOutput
{
public:
    struct Options
    {
        // Where to connect; by default PULSE_SERVER, else the session's server.
        PulseConnection::Options connection;
        std::string streamName = "Playback";
        // How much audio the server holds ahead of what is heard: a volume
        // change is heard within it, and it rides out a busy machine's delays.
        std::chrono::milliseconds bufferLength{80};
        AudioFormat format;
    };

    PulsePlaybackStream() : PulsePlaybackStream(Options{}) {}
    explicit PulsePlaybackStream(Options options);
    ~PulsePlaybackStream() override;
    PulsePlaybackStream(const PulsePlaybackStream &) = delete;
    PulsePlaybackStream &operator=(const PulsePlaybackStream &) = delete;

    AudioFormat format() const override { return m_options.format; }
    // Connects to the server and the default sink, corked. Throws AudioOutputError
    // with the server's description of what failed.
    void start(Render render) override;
    void stop() override;
    // Connected, and neither the stream nor the server has failed since.
    bool isRunning() const override;
    void pause() override;
    void resume() override;

private:
    struct StreamRelease
    {
        void operator()(pa_stream *stream) const;
    };
    // With the loop lock held: a ready stream, else nothing and `failure` says why.
    std::unique_ptr<pa_stream, StreamRelease> connectStream(PulseConnection &connection, std::string &failure);
    static void onWritable(pa_stream *stream, std::size_t bytes, void *self);
    static void onStateChanged(pa_stream *stream, void *connection);
    // With the loop lock held: renders into all the room the server offers.
    void write();

    Options m_options;
    std::shared_ptr<PulseConnection> m_connection;
    std::unique_ptr<pa_stream, StreamRelease> m_stream;
    Render m_render;    // called with the loop lock held
    bool m_paused = true; // guarded by the loop lock
};
