#pragma once

#include "Platform/Core/Clock.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class Workspace;

// Decides from the frontmost application and its window title whether an
// online meeting runs, follows the meeting being recorded until its windows
// have been gone for the stop debounce, and keeps a meeting whose recording the
// user stopped by hand from being recorded again at once. Used on the main thread.
class MeetingDetector
{
public:
    struct MeetingApp
    {
        std::vector<std::string> bundleIds;
        // Searched in window titles, ignoring case.
        std::vector<std::string> titlePatterns;
        std::string name;
        bool isBrowser = false;
    };

    struct MeetingState
    {
        bool isInMeeting = false;
        std::optional<std::string> appName;
        std::optional<std::string> meetingTitle;
        std::optional<std::string> bundleId;
    };

    // A pending one-shot timer; destroying it cancels it.
    class DebounceTimer
    {
    public:
        virtual ~DebounceTimer() = default;
    };
    // Starts a one-shot timer that calls `fire` on the main thread after `seconds`.
    using TimerFactory = std::function<std::unique_ptr<DebounceTimer>(double seconds, std::function<void()> fire)>;

    static constexpr double stopDebounceSeconds = 5.0;
    static constexpr double suppressionCooldown = 90.0;
    static constexpr int requiredInactiveProbes = 3;

    static const std::vector<MeetingApp> &meetingApps();
    static const std::vector<std::string> &browserBundleIds();

    static MeetingDetector &shared();

    // `workspace` lists the desktop's windows (the X11 desktop when empty);
    // `timers` makes the debounce timer (a main-thread QTimer when empty).
    explicit MeetingDetector(std::shared_ptr<Workspace> workspace = {}, Clock &clock = Clock::system(),
                             TimerFactory timers = {});
    virtual ~MeetingDetector();
    MeetingDetector(const MeetingDetector &) = delete;
    MeetingDetector &operator=(const MeetingDetector &) = delete;

    const std::optional<MeetingState> &trackedMeeting() const { return m_trackedMeeting; }
    const std::optional<MeetingState> &lastTrackedMeeting() const { return m_lastTrackedMeeting; }
    virtual MeetingState checkForMeetingStart(const std::optional<std::string> &bundleId,
                                              const std::optional<std::string> &windowTitle);
    // Whether the tracked meeting still has a meeting window.
    bool checkMeetingStillActive();
    const std::optional<MeetingState> &suppressedMeeting() const { return m_suppressedMeeting; }
    const std::optional<Clock::SteadyTime> &suppressedAt() const { return m_suppressedAt; }
    std::optional<std::string> meetingCode(const MeetingState &state) const;
    std::string normalizedTitle(const MeetingState &state) const;
    std::optional<std::string> meetingKey(const MeetingState &state) const;
    virtual void suppressCurrentMeeting();
    virtual void clearSuppression();
    virtual bool isSuppressed(const MeetingState &state) const;
    // True when the suppression may be cleared.
    virtual bool noteSuppressedMeetingProbe();
    virtual void startTracking(const MeetingState &meeting);
    virtual void stopTracking();
    // Always false: once the tracked meeting's windows are gone, arms the stop
    // debounce, which runs `onStop` and then stopTracking() when they stay gone.
    virtual bool shouldStopRecording(std::function<void()> onStop);

    // The browser title rule; `appName` is absent for a new page and the
    // tracked meeting's name when its windows are looked for again.
    static bool isMeetingTitle(const std::string &title, const std::optional<std::string> &appName);
    // The non-empty titles of the application's windows, in the desktop's order.
    std::vector<std::string> getWindowTitles(const std::string &bundleId);
    // Whether some window of the desktop belongs to the application.
    bool isAppRunning(const std::string &bundleId);

private:
    bool isPresent(const std::optional<MeetingState> &meeting);
    bool isWithinCooldown() const;
    void debounceFired(const std::function<void()> &onStop);
    static std::unique_ptr<DebounceTimer> mainThreadTimer(double seconds, std::function<void()> fire);

    std::shared_ptr<Workspace> m_workspace;
    Clock &m_clock;
    TimerFactory m_timers;
    std::optional<MeetingState> m_trackedMeeting;
    std::optional<MeetingState> m_lastTrackedMeeting;
    std::unique_ptr<DebounceTimer> m_stopDebounceTimer;
    std::optional<MeetingState> m_suppressedMeeting;
    std::optional<Clock::SteadyTime> m_suppressedAt;
    int m_inactiveProbeCount = 0;
};
