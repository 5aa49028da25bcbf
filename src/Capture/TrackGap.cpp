#include "Capture/TrackGap.h"

#include "Platform/AACTrackWriter.h"
#include "Platform/Console.h"
#include "Platform/VideoError.h"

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

std::function<void()> TrackGap::fill(std::weak_ptr<AACTrackWriter> track, std::string errorLine) const
{
    if (!m_began)
        return [] {};
    const double elapsed = std::chrono::duration<double>(m_clock->steadyNow() - *m_began).count();
    return [track = std::move(track), elapsed, errorLine = std::move(errorLine)] {
        const auto writer = track.lock();
        if (!writer)
            return;
        try {
            writer->writeSilenceUntil(elapsed);
        } catch (const VideoError &error) {
            Console::print(errorLine + error.what());
        }
    };
}
