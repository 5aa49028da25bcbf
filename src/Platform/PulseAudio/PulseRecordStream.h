#pragma once

#include "Platform/AudioSampleBuffer.h"
#include "Platform/PulseAudio/PulseConnection.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct pa_stream;

// A record stream on one source of the sound server, held to that source (the
// server never moves it). Samples arrive as 32-bit float interleaved buffers
// of a fixed number of frames, handed to `onBuffer` on the connection's loop
// thread: the handler must be quick (hand the buffer to a queue).
class PulseRecordStream
{
public:
    struct Options
    {
        std::string name = "Lumora recording";
        // The source's name; a sink's monitor is "<sink>.monitor".
        std::string source;
        // Only this sink input's sound, on a monitor source.
        std::optional<std::uint32_t> monitorSinkInput;
        // Absent: the source's own rate and channels.
        std::optional<std::uint32_t> sampleRate;
        std::optional<std::uint8_t> channels;
        // Frames per delivered buffer.
        std::size_t framesPerBuffer = 4096;
    };
    using BufferHandler = std::function<void(AudioSampleBuffer buffer)>;
    // The source went away or the server dropped the stream (on the loop thread).
    using FailureHandler = std::function<void()>;

    // Connects and waits until the stream records; nothing when the source
    // does not exist or the server refuses the stream within the timeout.
    static std::unique_ptr<PulseRecordStream> open(std::shared_ptr<PulseConnection> connection,
                                                   const Options &options, BufferHandler onBuffer,
                                                   FailureHandler onFailure = {});
    // Disconnects; no handler runs once it returns.
    ~PulseRecordStream();
    PulseRecordStream(const PulseRecordStream &) = delete;
    PulseRecordStream &operator=(const PulseRecordStream &) = delete;

    std::uint32_t sampleRate() const { return m_sampleRate; }
    std::uint8_t channels() const { return m_channels; }
    // The server's index of the stream (its source output).
    std::uint32_t index() const;
    bool hasFailed() const { return m_failed; }

private:
    struct StreamRelease
    {
        void operator()(pa_stream *stream) const;
    };
    PulseRecordStream(std::shared_ptr<PulseConnection> connection, const Options &options, BufferHandler onBuffer,
                      FailureHandler onFailure);
    bool connect(std::uint32_t rate, std::uint8_t channels);
    // On the loop thread.
    void read();
    void stateChanged();

    std::shared_ptr<PulseConnection> m_connection;
    Options m_options;
    BufferHandler m_onBuffer;
    FailureHandler m_onFailure;
    std::uint32_t m_sampleRate = 0;
    std::uint8_t m_channels = 0;
    std::unique_ptr<pa_stream, StreamRelease> m_stream; // touched with the loop lock held
    std::vector<std::uint8_t> m_pending;                // the buffer being filled; loop thread only
    std::atomic<bool> m_failed{false};
    bool m_ready = false; // loop lock
};
