#pragma once

#include <cstdint>
#include <functional>
#include <memory>

class PulseConnection;
class QObject;

// Server events (a sink added, the default sink changed, ...) delivered on the
// application's main thread through QueuedCall. Events stop when the
// subscription goes: one that is still queued then is dropped. Create and
// destroy it on the main thread.
class PulseSubscription
{
public:
    enum Facility : std::uint32_t {
        Sinks = 1u << 0,
        Sources = 1u << 1,
        SinkInputs = 1u << 2,
        SourceOutputs = 1u << 3,
        Server = 1u << 4, // default sink or source, server settings
        Cards = 1u << 5,
    };
    enum class Change { New, Changed, Removed };

    struct Event
    {
        Facility facility = Sinks;
        Change change = Change::Changed;
        // The sink, source, stream or card the event is about; meaningless for Server.
        std::uint32_t index = 0;
    };
    using Handler = std::function<void(const Event &event)>;
    // The connection to the server was lost: no event comes any more.
    using LostHandler = std::function<void()>;

    // `facilities` is a combination of Facility values. Nothing is delivered
    // when the connection is lost, except once to `lost` (when given).
    PulseSubscription(std::shared_ptr<PulseConnection> connection, std::uint32_t facilities, Handler handler,
                      LostHandler lost = {});
    ~PulseSubscription();
    PulseSubscription(const PulseSubscription &) = delete;
    PulseSubscription &operator=(const PulseSubscription &) = delete;

    // Whether the server accepted the subscription.
    bool isActive() const { return m_id != 0; }

private:
    std::shared_ptr<PulseConnection> m_connection;
    // The context of the queued deliveries: they are dropped once it is gone.
    std::unique_ptr<QObject> m_receiver;
    int m_id = 0;
};
