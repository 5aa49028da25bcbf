#include "Capture/MeetingAudioCaptureManager.h"

#include "Platform/Console.h"

#include <chrono>

MeetingAudioCaptureManager &MeetingAudioCaptureManager::shared()
{
    static MeetingAudioCaptureManager manager;
    return manager;
}

MeetingAudioCaptureManager::MeetingAudioCaptureManager(Clock &clock) : m_clock(clock)
{
}

double MeetingAudioCaptureManager::recordingDuration() const
{
    if (!m_isRecording)
        return 0;
    return std::chrono::duration<double>(m_clock.steadyNow() - m_startedAt).count();
}

void MeetingAudioCaptureManager::observeIsRecording(RecordingObserver observer)
{
    observer(m_isRecording);
    m_observers.push_back(std::move(observer));
}

void MeetingAudioCaptureManager::startMeetingRecording(const std::string &meetingApp,
                                                       const std::optional<std::string> &)
{
    if (m_isRecording) {
        Console::print("MeetingAudioCaptureManager: Already recording");
        return;
    }
    m_currentMeetingApp = meetingApp;
    m_startedAt = m_clock.steadyNow();
    setIsRecording(true);
}

void MeetingAudioCaptureManager::stopMeetingRecording()
{
    if (!m_isRecording) {
        Console::print("MeetingAudioCaptureManager: Not currently recording");
        return;
    }
    setIsRecording(false);
    m_currentMeetingApp.reset();
}

void MeetingAudioCaptureManager::setIsRecording(bool value)
{
    if (m_isRecording == value)
        return;
    m_isRecording = value;
    // A copy, so that an observer may add another while it is told.
    const std::vector<RecordingObserver> observers = m_observers;
    for (const RecordingObserver &observer : observers)
        observer(value);
}
