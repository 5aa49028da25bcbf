#pragma once

#include "Platform/Clock.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QTimer;

// Decides from the frontmost application and its window title whether an
// online meeting runs, tracks the meeting being recorded and remembers a
// meeting whose recording the user stopped by hand. Used on the main thread.
//
// This is a small stand-in until meeting recording is built: it recognises no
// meeting and never sees a meeting window, while tracking and suppression keep
// the behaviour the capture tick relies on.
class MeetingDetector
{
public:
    struct MeetingState
    {
        bool isInMeeting = false;
        std::optional<std::string> appName;
        std::optional<std::string> meetingTitle;
        std::optional<std::string> bundleId;
    };

    static MeetingDetector &shared();

    explicit MeetingDetector(Clock &clock = Clock::system());
    virtual ~MeetingDetector();

    virtual MeetingState checkForMeetingStart(const std::optional<std::string> &bundleId,
                                              const std::optional<std::string> &windowTitle);
    virtual bool isSuppressed(const MeetingState &state) const;
    virtual bool noteSuppressedMeetingProbe();
    virtual void clearSuppression();
    virtual void suppressCurrentMeeting();
    virtual void startTracking(const MeetingState &meeting);
    virtual void stopTracking();
    // Always false; arms the stop debounce once the meeting's windows are gone.
    virtual bool shouldStopRecording(std::function<void()> onStop);

protected:
    // Whether the tracked (or suppressed) meeting's application still shows a meeting window.
    virtual bool isMeetingWindowPresent(const MeetingState &meeting) const;

private:
    void debounceFired();

    Clock &m_clock;
    std::optional<MeetingState> m_trackedMeeting;
    std::optional<MeetingState> m_lastTrackedMeeting;
    std::optional<MeetingState> m_suppressedMeeting;
    std::optional<Clock::SteadyTime> m_suppressedAt;
    int m_inactiveProbes = 0;
    std::unique_ptr<QTimer> m_debounce;
    std::function<void()> m_onStop;
};
