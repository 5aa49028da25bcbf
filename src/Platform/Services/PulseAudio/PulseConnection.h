#pragma once

#include "Platform/Services/PulseAudio/PulseDevice.h"
#include "Platform/Services/PulseAudio/PulseServerInfo.h"
#include "Platform/Services/PulseAudio/PulseSinkInput.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct pa_context;
struct pa_operation;
struct pa_threaded_mainloop;

class PulseSubscription;
class StopSignal;

// One connection to the sound server: a context served by a main loop on a
// thread of its own, which the connection starts, stops and joins. Queries
// block the caller until the server answers (or the connection's timeout
// passes); they must not be made from the loop's own thread, that is from a
// server callback. Streams and subscriptions share one connection.
class PulseConnection
{
public:
    struct Options
    {
        // The server's address ("unix:/run/user/1000/pulse/native",
        // "tcp:host:4713"). Absent: the PULSE_SERVER variable, else the
        // session's own server. A server is never started to answer.
        std::optional<std::string> serverAddress;
        std::string applicationName = "Lumora";
        // How long connecting, and each query, may take.
        std::chrono::milliseconds timeout = std::chrono::seconds(5);
    };

    // Connects and waits until the context is ready; nothing when the server
    // cannot be reached within the timeout.
    // `failure`, when given, then receives the sound library's description
    // of why ("Connection refused", "Access denied"; "Timeout" only when the
    // timeout passed, "Cancelled" when the wait was cut short), or the
    // system's words when the connection could not even be set up.
    // `cancel`, when given, ends the wait soon after it is requested (nothing
    // is returned then), so that a stop need not wait out the timeout of a
    // server that accepts the connection and never answers.
    static std::shared_ptr<PulseConnection> open(const Options &options, std::string *failure = nullptr,
                                                 const StopSignal *cancel = nullptr);
    static std::shared_ptr<PulseConnection> open() { return open(Options{}); }

    ~PulseConnection();
    PulseConnection(const PulseConnection &) = delete;
    PulseConnection &operator=(const PulseConnection &) = delete;

    const Options &options() const { return m_options; }
    // False once the server has gone away or refused us; a lost connection
    // stays lost (PulseReconnector makes new ones).
    bool isConnected() const;

    // Blocking queries; nothing (or an empty list) when the server does not
    // answer or the object does not exist.
    std::optional<PulseServerInfo> serverInfo();
    std::vector<PulseSink> sinks();
    std::optional<PulseSink> sink(const std::string &name);
    std::vector<PulseSource> sources();
    std::optional<PulseSource> source(const std::string &name);
    std::vector<PulseSinkInput> sinkInputs();
    // The server's default sink (source); nothing when it has none.
    std::optional<PulseSink> defaultSink();
    std::optional<PulseSource> defaultSource();

    // For the streams built on this connection (in this folder). Every call
    // into the context or a stream happens while the loop lock is held.
    class Lock
    {
    public:
        explicit Lock(const PulseConnection &connection);
        ~Lock();
        Lock(const Lock &) = delete;
        Lock &operator=(const Lock &) = delete;

    private:
        pa_threaded_mainloop *m_loop;
    };
    pa_threaded_mainloop *mainloop() const { return m_loop.get(); }
    pa_context *context() const { return m_context.get(); }
    // With the lock held: waits until `done` holds, the context fails or
    // `timeout` passes; returns done(). Server callbacks wake waiters with signal().
    bool waitLocked(const std::function<bool()> &done, std::chrono::milliseconds timeout);
    bool waitLocked(const std::function<bool()> &done) { return waitLocked(done, m_options.timeout); }
    // Wakes every waiter; called from server callbacks (the lock is held there).
    void signal() const;
    // With the lock held: waits for an operation to finish, cancels it when it
    // does not within the timeout (its callback then never runs) and releases
    // it. Whether it finished.
    bool finish(pa_operation *operation);

private:
    friend class PulseSubscription;
    struct LoopDelete
    {
        void operator()(pa_threaded_mainloop *loop) const;
    };
    struct ContextDelete
    {
        void operator()(pa_context *context) const;
    };
    struct Subscriber;
    struct Handshake;

    explicit PulseConnection(const Options &options);
    // False with the words for why in `failure`, as open() gives them.
    bool connect(const StopSignal *cancel, std::string &failure);
    // After a connect that did not reach the ready state: has the loop end the
    // context on its own thread and quit. A loop that does not come back
    // within the timeout is left behind with everything it uses.
    void endHandshake();
    // With the lock held: the server events every subscriber wants.
    std::uint32_t subscriptionMask() const;
    // The subscription registry, touched only with the loop lock held.
    // `mask` and the events handed to `deliver` are the server's own bits;
    // `lost`, when set, is called once when the connection is lost.
    int addSubscriber(std::uint32_t mask, std::function<void(std::uint32_t event, std::uint32_t index)> deliver,
                      std::function<void()> lost);
    void removeSubscriber(int id);
    // On the loop's thread: hands one server event to the subscribers that asked for it.
    void dispatchEvent(std::uint32_t event, std::uint32_t index);
    // On the loop's thread: wakes the waiters and tells the subscribers of a lost connection.
    void stateChanged();

    Options m_options;
    // Declared first so that it goes last: the context is released before the loop.
    std::unique_ptr<pa_threaded_mainloop, LoopDelete> m_loop;
    std::unique_ptr<pa_context, ContextDelete> m_context;
    // What the loop reports while the connection is being made; waited on
    // without the loop lock, which the sound library may never give back
    // when the server goes at the wrong moment of the handshake.
    std::unique_ptr<Handshake> m_handshake;
    // The loop thread runs; the context became ready (only then may the
    // loop lock be taken: a ready connection's loop does not hang on a loss).
    bool m_loopStarted = false;
    bool m_ready = false;
    std::vector<std::unique_ptr<Subscriber>> m_subscribers; // guarded by the loop lock
    int m_nextSubscriberId = 1;                             // guarded by the loop lock
    bool m_wasReady = false;                                // guarded by the loop lock
    bool m_lossReported = false;                            // guarded by the loop lock
};
