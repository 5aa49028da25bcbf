#pragma once

#include "Platform/Core/FailureCause.h"
#include "Platform/Media/AudioSampleBuffer.h"
#include "Platform/Media/PCMBuffer.h"
#include "Platform/Services/PulseAudio/PulseConnection.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct pa_stream;

// A record stream could not be set up; `code` is PulseAudio's error number.
// Its cause is the system's (a sound server that failed, went away or lost
// the source now may record at the next try), the content's only for a
// stream the server refuses as asked (an invalid or unsupported layout).
class PulseStreamError : public CausedError
{
public:
    // PulseAudio's numbers for the failures callers name themselves.
    static constexpr int invalid = 3;
    static constexpr int noSuchEntity = 5;
    static constexpr int connectionRefused = 6;
    static constexpr int notSupported = 19;
    static constexpr int unknown = 20;
    static constexpr int notImplemented = 23;

    PulseStreamError(const std::string &message, int code) : CausedError(message, causeOfCode(code)), m_code(code) {}
    int code() const { return m_code; }
    static constexpr FailureCause causeOfCode(int code)
    {
        return code == invalid || code == notSupported || code == notImplemented ? FailureCause::content
                                                                                  : FailureCause::system;
    }

private:
    int m_code;
};

// Records one source of the sound server (its default source when none is
// named) in 32-bit float at the source's own rate and channel count. The
// audio is regrouped into buffers of exactly `framesPerBuffer` frames, which
// the handler receives on the connection's loop thread (with the loop lock
// held: the handler must not make blocking queries on the connection).
// Destroying the stream disconnects it; no handler call runs afterwards.
class PulseRecordStream
{
public:
    // Buffers handed over as they left the server: 32-bit float interleaved.
    using InterleavedHandler = std::function<void(AudioSampleBuffer)>;
    // The stream failed after it had started recording: the source went away
    // or the server dropped it (on the loop thread, with the loop lock held).
    using FailureHandler = std::function<void()>;

    struct Options
    {
        std::optional<std::string> sourceName;
        std::uint32_t framesPerBuffer = 1600;
        std::string streamName = "Recording";
        // Absent: the source's own rate and channel count. With both set the
        // source is not looked up first (the server converts).
        std::optional<std::uint32_t> sampleRate;
        std::optional<int> channelCount;
        // Only this sink input's sound, on a monitor source.
        std::optional<std::uint32_t> monitorSinkInput;
        // Held to the source: the server never moves the stream elsewhere.
        bool dontMove = false;
        // Absent: fragments of one buffer's length. Shorter fragments keep the
        // delivery close to real time when buffers are long.
        std::optional<std::uint32_t> fragmentMicroseconds;
        // Set: buffers go here, interleaved, instead of to the BufferHandler.
        InterleavedHandler interleavedHandler;
        FailureHandler failureHandler;
    };
    using BufferHandler = std::function<void(const PCMBuffer &)>;

    // Connects the stream and waits until it records. Throws PulseStreamError
    // when the source does not exist or the server refuses the stream.
    PulseRecordStream(std::shared_ptr<PulseConnection> connection, const Options &options, BufferHandler handler);
    // The same without throwing: nothing when the stream cannot be set up.
    static std::unique_ptr<PulseRecordStream> open(std::shared_ptr<PulseConnection> connection, const Options &options,
                                                   BufferHandler handler = {});
    ~PulseRecordStream();
    PulseRecordStream(const PulseRecordStream &) = delete;
    PulseRecordStream &operator=(const PulseRecordStream &) = delete;

    const PCMFormat &format() const { return m_format; }
    // Corked, the server stops sending audio; the partial buffer is kept.
    // Whether the server took the change.
    bool setCorked(bool corked);
    // The server's index of the stream (its source output).
    std::uint32_t index() const;
    bool hasFailed() const { return m_failed; }

private:
    struct StreamDelete
    {
        void operator()(pa_stream *stream) const;
    };
    // On the loop thread: takes what the server has and hands out full buffers.
    void readAvailable();
    // On the loop thread: adds frames (null: silence) to the pending buffer and hands out full buffers.
    void deliverBuffers(const float *samples, std::size_t frames);
    // On the loop thread: appends interleaved frames (null: silence) and hands out full buffers.
    void deliverInterleaved(const float *samples, std::size_t frames);
    // On the loop thread: wakes the waiting constructor and reports a failure.
    void stateChanged();

    std::shared_ptr<PulseConnection> m_connection;
    BufferHandler m_handler;
    PCMFormat m_format;
    std::uint32_t m_framesPerBuffer;
    std::unique_ptr<pa_stream, StreamDelete> m_stream;
    // The buffer being filled; touched only on the loop thread or with the lock held.
    std::optional<PCMBuffer> m_pending;
    InterleavedHandler m_interleavedHandler;
    FailureHandler m_failureHandler;
    // Interleaved samples not yet handed over; loop thread only.
    std::vector<float> m_pendingInterleaved;
    std::atomic<bool> m_failed{false};
    bool m_ready = false; // loop lock
};
