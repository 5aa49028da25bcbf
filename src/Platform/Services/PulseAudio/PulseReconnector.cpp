#include "Platform/Services/PulseAudio/PulseReconnector.h"

#include "Platform/Core/QueuedCall.h"
#include "Platform/Core/StopSignal.h"

#include <algorithm>

PulseReconnector::PulseReconnector(Options options)
    : m_options(std::move(options)), m_self(std::make_shared<PulseReconnector *>(this))
{
}

PulseReconnector::Options PulseReconnector::optionsFor(const std::shared_ptr<PulseConnection> &connection,
                                                       Clock *clock)
{
    Options options;
    if (connection)
        options.server = connection->options();
    options.clock = clock;
    return options;
}

PulseReconnector::~PulseReconnector()
{
    *m_self = nullptr;
    stop();
}

void PulseReconnector::start(Attempt attempt)
{
    stop();
    m_attempt = std::move(attempt);
    m_trying = true;
    m_attempts = 0;
    m_cancel = std::make_shared<StopSignal>();
    m_delay = m_options.firstDelay;
    schedule(m_delay);
}

void PulseReconnector::stop()
{
    ++m_generation;
    m_trying = false;
    if (m_cancel)
        m_cancel->request();
    m_cancel.reset();
}

void PulseReconnector::schedule(std::chrono::milliseconds delay)
{
    Clock *clock = m_options.clock;
    const Clock::SteadyTime deadline = clock->steadyNow() + delay;
    m_waits.post([clock, deadline, cancel = m_cancel, server = m_options.server, self = std::weak_ptr(m_self),
                  generation = m_generation, connecting = m_options.connecting] {
        if (!cancel->sleepUntil(*clock, deadline))
            return;
        if (connecting)
            connecting();
        // A stop ends the connecting too: a server that accepts and never
        // answers would otherwise hold a destruction for the whole timeout.
        std::shared_ptr<PulseConnection> connection = PulseConnection::open(server, nullptr, cancel.get());
        QueuedCall::postToApplication([self, generation, connection = std::move(connection)]() mutable {
            if (const auto owner = self.lock(); owner && *owner)
                (*owner)->tried(generation, std::move(connection));
        });
    });
}

void PulseReconnector::tried(std::uint64_t generation, std::shared_ptr<PulseConnection> connection)
{
    if (generation != m_generation || !m_trying)
        return;
    ++m_attempts;
    // A copy: the try may start the reconnector over, which replaces m_attempt.
    const Attempt attempt = m_attempt;
    const bool succeeded = attempt(std::move(connection));
    // The try may have stopped or started the reconnector over itself.
    if (generation != m_generation)
        return;
    if (succeeded) {
        m_trying = false;
        return;
    }
    m_delay = std::min(m_delay * 2, m_options.longestDelay);
    schedule(m_delay);
}
