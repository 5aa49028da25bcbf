#pragma once

#include "Platform/Clock.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

// The one audio recorder of the application: every recording, a detected
// meeting's and a manual one, runs through it. Its state lives on the main
// thread; observers of isRecording hear the current value at once and then
// every change. This small form keeps the recorder's state and messages; the
// audio tracks, files and rows are not part of it yet.
class MeetingAudioCaptureManager
{
public:
    static MeetingAudioCaptureManager &shared();
    explicit MeetingAudioCaptureManager(Clock &clock = Clock::system());
    virtual ~MeetingAudioCaptureManager() = default;

    bool isRecording() const { return m_isRecording; }
    const std::optional<std::string> &currentMeetingApp() const { return m_currentMeetingApp; }
    // Seconds since the running recording started; 0 when none runs.
    double recordingDuration() const;

    using RecordingObserver = std::function<void(bool isRecording)>;
    void observeIsRecording(RecordingObserver observer);

    // Throws MeetingAudioError when capture cannot start.
    virtual void startMeetingRecording(const std::string &meetingApp,
                                       const std::optional<std::string> &meetingTitle = std::nullopt);
    virtual void stopMeetingRecording();

protected:
    void setIsRecording(bool value);

private:
    Clock &m_clock;
    bool m_isRecording = false;
    std::optional<std::string> m_currentMeetingApp;
    Clock::SteadyTime m_startedAt{};
    std::vector<RecordingObserver> m_observers;
};
