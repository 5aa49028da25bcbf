#pragma once

#include "Platform/Core/Clock.h"

#include <atomic>
#include <functional>
#include <limits>
#include <optional>

// The time a live track may miss: while a capture's audio is lost (or its
// file takes no writes) the track is filled with silence up to the time since
// the recording began, so that the track keeps pace with the wall clock (and
// with the other track). It also holds whether the audio is lost, and tells
// the capture's owner of each change.
//
// Threads: the main thread; elapsed() may be read on any thread.
class TrackGap
{
public:
    TrackGap(Clock *clock, std::function<void(bool lost)> onAudioLost);

    // The recording began now; ended: nothing to fill, and the audio is not lost.
    void begin();
    void end();

    // Seconds since begin(); nothing before it or after end().
    std::optional<double> elapsed() const;

    bool isAudioLost() const { return m_audioLost; }
    void setAudioLost(bool lost);

private:
    Clock *m_clock;
    std::function<void(bool lost)> m_onAudioLost;
    // Since the steady clock's epoch, in its ticks; notBegun before begin().
    // Read on the writer queues too.
    static constexpr Clock::Duration::rep notBegun = std::numeric_limits<Clock::Duration::rep>::min();
    std::atomic<Clock::Duration::rep> m_began{notBegun};
    bool m_audioLost = false;
};
