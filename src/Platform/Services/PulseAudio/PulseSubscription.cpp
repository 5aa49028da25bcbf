#include "Platform/Services/PulseAudio/PulseSubscription.h"

#include "Platform/Core/QueuedCall.h"
#include "Platform/Services/PulseAudio/PulseConnection.h"
#include "Platform/Services/PulseAudio/PulseFunctions.h"

#include <QCoreApplication>
#include <QObject>
#include <QPointer>

#include <array>
#include <utility>

namespace {

struct FacilityMapping
{
    PulseSubscription::Facility facility;
    pa_subscription_mask_t mask;
    pa_subscription_event_type_t serverFacility;
};

constexpr std::array<FacilityMapping, 6> kFacilities{{
    {PulseSubscription::Sinks, PA_SUBSCRIPTION_MASK_SINK, PA_SUBSCRIPTION_EVENT_SINK},
    {PulseSubscription::Sources, PA_SUBSCRIPTION_MASK_SOURCE, PA_SUBSCRIPTION_EVENT_SOURCE},
    {PulseSubscription::SinkInputs, PA_SUBSCRIPTION_MASK_SINK_INPUT, PA_SUBSCRIPTION_EVENT_SINK_INPUT},
    {PulseSubscription::SourceOutputs, PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT, PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT},
    {PulseSubscription::Server, PA_SUBSCRIPTION_MASK_SERVER, PA_SUBSCRIPTION_EVENT_SERVER},
    {PulseSubscription::Cards, PA_SUBSCRIPTION_MASK_CARD, PA_SUBSCRIPTION_EVENT_CARD},
}};

std::optional<PulseSubscription::Event> eventFrom(std::uint32_t bits, std::uint32_t index)
{
    const std::uint32_t facility = bits & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    for (const FacilityMapping &mapping : kFacilities) {
        if (mapping.serverFacility != facility)
            continue;
        PulseSubscription::Event event;
        event.facility = mapping.facility;
        event.index = index;
        switch (bits & PA_SUBSCRIPTION_EVENT_TYPE_MASK) {
        case PA_SUBSCRIPTION_EVENT_NEW:
            event.change = PulseSubscription::Change::New;
            break;
        case PA_SUBSCRIPTION_EVENT_REMOVE:
            event.change = PulseSubscription::Change::Removed;
            break;
        default:
            event.change = PulseSubscription::Change::Changed;
            break;
        }
        return event;
    }
    return std::nullopt;
}

} // namespace

PulseSubscription::PulseSubscription(std::shared_ptr<PulseConnection> connection, std::uint32_t facilities,
                                     Handler handler, LostHandler lost)
    : m_connection(std::move(connection)), m_receiver(std::make_unique<QObject>())
{
    if (!m_connection)
        return;
    std::uint32_t mask = 0;
    for (const FacilityMapping &mapping : kFacilities)
        if (facilities & mapping.facility)
            mask |= mapping.mask;
    // Runs on the loop's thread; the handler runs later on the main thread,
    // unless the subscription has gone by then.
    QPointer<QObject> receiver(m_receiver.get());
    auto shared = std::make_shared<Handler>(std::move(handler));
    // Without an application there is no main thread to deliver on; the
    // events are dropped rather than run on the loop's thread.
    std::function<void()> lostOnLoop;
    if (lost)
        lostOnLoop = [receiver, lost = std::make_shared<LostHandler>(std::move(lost))] {
            if (QCoreApplication::instance())
                QueuedCall::post(receiver.data(), [lost] { (*lost)(); });
        };
    m_id = m_connection->addSubscriber(
        mask,
        [receiver, shared](std::uint32_t bits, std::uint32_t index) {
            const auto event = eventFrom(bits, index);
            if (event && QCoreApplication::instance())
                QueuedCall::post(receiver.data(), [shared, event = *event] { (*shared)(event); });
        },
        std::move(lostOnLoop));
}

PulseSubscription::~PulseSubscription()
{
    if (m_connection && m_id != 0)
        m_connection->removeSubscriber(m_id);
}
