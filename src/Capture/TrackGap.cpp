#include "Capture/TrackGap.h"

#include "Capture/TrackWriteFailures.h"
#include "Platform/AACTrackWriter.h"

TrackGap::TrackGap(Clock *clock, std::function<void(bool lost)> onAudioLost)
    : m_clock(clock), m_onAudioLost(std::move(onAudioLost))
{
}

void TrackGap::begin()
{
    m_began = m_clock->steadyNow();
}

void TrackGap::end()
{
    m_began.reset();
    setAudioLost(false);
}

void TrackGap::setAudioLost(bool lost)
{
    if (m_audioLost == lost)
        return;
    m_audioLost = lost;
    if (m_onAudioLost)
        m_onAudioLost(lost);
}

std::function<void()> TrackGap::fill(std::weak_ptr<AACTrackWriter> track, TrackWriteFailures *failures) const
{
    if (!m_began)
        return [] {};
    const double elapsed = std::chrono::duration<double>(m_clock->steadyNow() - *m_began).count();
    return [track = std::move(track), elapsed, failures] {
        if (const auto writer = track.lock())
            failures->attempt([&] { writer->writeSilenceUntil(elapsed); });
    };
}
