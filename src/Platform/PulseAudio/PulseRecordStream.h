#pragma once

#include "Platform/PCMBuffer.h"
#include "Platform/PulseAudio/PulseConnection.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct pa_stream;

// A record stream could not be set up; `code` is PulseAudio's error number.
class PulseStreamError : public std::runtime_error
{
public:
    // PulseAudio's numbers for the failures callers name themselves.
    static constexpr int noSuchEntity = 5;
    static constexpr int connectionRefused = 6;
    static constexpr int unknown = 20;

    PulseStreamError(const std::string &message, int code) : std::runtime_error(message), m_code(code) {}
    int code() const { return m_code; }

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
    struct Options
    {
        std::optional<std::string> sourceName;
        std::uint32_t framesPerBuffer = 1600;
        std::string streamName = "Recording";
    };
    using BufferHandler = std::function<void(const PCMBuffer &)>;

    // Connects the stream and waits until it records. Throws PulseStreamError
    // when the source does not exist or the server refuses the stream.
    PulseRecordStream(std::shared_ptr<PulseConnection> connection, const Options &options, BufferHandler handler);
    ~PulseRecordStream();
    PulseRecordStream(const PulseRecordStream &) = delete;
    PulseRecordStream &operator=(const PulseRecordStream &) = delete;

    const PCMFormat &format() const { return m_format; }
    // Corked, the server stops sending audio; the partial buffer is kept.
    // Whether the server took the change.
    bool setCorked(bool corked);

private:
    struct StreamDelete
    {
        void operator()(pa_stream *stream) const;
    };
    // On the loop thread: takes what the server has and hands out full buffers.
    void readAvailable();

    std::shared_ptr<PulseConnection> m_connection;
    BufferHandler m_handler;
    PCMFormat m_format;
    std::uint32_t m_framesPerBuffer;
    std::unique_ptr<pa_stream, StreamDelete> m_stream;
    // The buffer being filled; touched only on the loop thread or with the lock held.
    std::optional<PCMBuffer> m_pending;
};
