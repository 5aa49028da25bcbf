#include "Capture/TrackGap.h"

TrackGap::TrackGap(Clock *clock, std::function<void(bool lost)> onAudioLost)
    : m_clock(clock), m_onAudioLost(std::move(onAudioLost))
{
}

void TrackGap::begin()
{
    m_began = m_clock->steadyNow().time_since_epoch().count();
}

void TrackGap::end()
{
    m_began = notBegun;
    setAudioLost(false);
}

std::optional<double> TrackGap::elapsed() const
{
    const Clock::Duration::rep began = m_began.load();
    if (began == notBegun)
        return std::nullopt;
    return std::chrono::duration<double>(m_clock->steadyNow().time_since_epoch() - Clock::Duration(began)).count();
}

void TrackGap::setAudioLost(bool lost)
{
    if (m_audioLost == lost)
        return;
    m_audioLost = lost;
    if (m_onAudioLost)
        m_onAudioLost(lost);
}
