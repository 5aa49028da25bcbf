#pragma once

#include "Platform/Clock.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

class AACTrackWriter;
class TrackWriteFailures;

// The time a live track may miss: while a capture's audio is lost its track is
// filled with silence up to the time since the recording began, so that the
// track keeps pace with the wall clock (and with the other track). It also
// holds whether the audio is lost, and tells the capture's owner of each change.
//
// Threads: the main thread; the fill runs on the track's writer queue.
class TrackGap
{
public:
    TrackGap(Clock *clock, std::function<void(bool lost)> onAudioLost);

    // The recording began now; ended: nothing to fill, and the audio is not lost.
    void begin();
    void end();

    bool isAudioLost() const { return m_audioLost; }
    void setAudioLost(bool lost);

    // The writer-queue task that fills `track` with silence up to now; nothing
    // before begin(). A write failure goes to `failures`, which the writer
    // queue must outlive.
    std::function<void()> fill(std::weak_ptr<AACTrackWriter> track, TrackWriteFailures *failures) const;

private:
    Clock *m_clock;
    std::function<void(bool lost)> m_onAudioLost;
    std::optional<Clock::SteadyTime> m_began;
    bool m_audioLost = false;
};
