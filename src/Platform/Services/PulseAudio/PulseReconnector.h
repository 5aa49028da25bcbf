#pragma once

#include "Platform/Core/Clock.h"
#include "Platform/Core/SerialQueue.h"
#include "Platform/Services/PulseAudio/PulseConnection.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

class StopSignal;

// Brings back what was lost on the sound server (a record stream, a
// subscription): it tries again and again, each time on a new connection,
// waiting longer between the tries (from `firstDelay`, doubling, up to
// `longestDelay`), until a try succeeds or the reconnector is stopped. A
// server that was restarted, or a device that came back, is found within the
// longest delay.
//
// Threads: start(), stop() and the tries belong to the main thread; the waits
// and the connecting run on a thread of the reconnector's own, so the main
// thread goes on meanwhile.
class PulseReconnector
{
public:
    struct Options
    {
        // The server to connect to, as the lost connection was opened.
        PulseConnection::Options server;
        // Paces the waits between the tries.
        Clock *clock = &Clock::system();
        std::chrono::milliseconds firstDelay{500};
        std::chrono::milliseconds longestDelay{2000};
        // Called on the reconnector's thread as each try begins to connect.
        std::function<void()> connecting;
    };
    // Options that reach the server of `connection` (the default server when
    // there is none), paced by `clock`.
    static Options optionsFor(const std::shared_ptr<PulseConnection> &connection, Clock *clock);

    // One try, on the main thread, with a new connection to the server (none
    // when the server cannot be reached). True when it succeeded: the trying ends.
    using Attempt = std::function<bool(std::shared_ptr<PulseConnection> connection)>;

    explicit PulseReconnector(Options options);
    ~PulseReconnector();
    PulseReconnector(const PulseReconnector &) = delete;
    PulseReconnector &operator=(const PulseReconnector &) = delete;

    // Starts trying; a reconnector that tries already starts over from the first delay.
    void start(Attempt attempt);
    // No further try. Returns at once: a connection being opened meanwhile is
    // given up within moments and dropped, so that a destruction never waits
    // out the connect timeout.
    void stop();
    bool isTrying() const { return m_trying; }
    // The tries made since the last start.
    int attempts() const { return m_attempts; }

private:
    void schedule(std::chrono::milliseconds delay);
    void tried(std::uint64_t generation, std::shared_ptr<PulseConnection> connection);

    Options m_options;
    Attempt m_attempt;
    bool m_trying = false;
    int m_attempts = 0;
    std::chrono::milliseconds m_delay{};
    // Counts starts and stops: a try of an earlier round is dropped.
    std::uint64_t m_generation = 0;
    // Cuts the current round's wait short; a new one for each round.
    std::shared_ptr<StopSignal> m_cancel;
    // Lets queued tries find out whether the reconnector still exists.
    std::shared_ptr<PulseReconnector *> m_self;
    // Declared last: it goes first, ending a wait under way.
    SerialQueue m_waits;
};
