#pragma once

#include "App/IdleReminderAlert.h"
#include "Platform/Core/WorkerPool.h"
#include "Platform/Services/MicrophoneAccess.h"

#include <QObject>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class AudioCaptureManager;
class CaptureRunner;
class Clock;
class Database;
class MeetingAudioCaptureManager;
class PermissionsManager;
class QTimer;
class TranscriptionQueue;
class UserDefaults;

// The one observable holder of what the user switches on and off: screen capture
// and audio recording. Assigning a switch stores the setting, starts or stops the
// capture scheduler or the recorder and re-arms the idle reminder. Lives on the
// main thread; every change is announced by its signal.
class AppState : public QObject
{
    Q_OBJECT
public:
    // Everything the state works with, so that tests can hand in their own.
    struct Environment
    {
        Database *database = nullptr;
        TranscriptionQueue *transcriptionQueue = nullptr;
        PermissionsManager *permissions = nullptr;
        AudioCaptureManager *audioCapture = nullptr;
        MeetingAudioCaptureManager *recorder = nullptr;
        UserDefaults *defaults = nullptr;
        // Repairs interrupted recordings; the ids of those it completed.
        std::function<std::vector<std::int64_t>()> cleanupStuckRecordings;
        // Keeps the detector from recording the current meeting again.
        std::function<void()> suppressCurrentMeeting;
        // A new capture scheduler ticking at the given interval.
        std::function<std::unique_ptr<CaptureRunner>(std::chrono::seconds interval)> makeCaptureScheduler;
        std::function<IdleReminderAlert::Answer()> askIdleReminder = IdleReminderAlert::ask;
        std::chrono::milliseconds idleReminderInterval = std::chrono::seconds(600);
        bool observeSleepAndWake = true;
        // The time of a capture; the system clock when none.
        Clock *clock = nullptr;
    };

    // The application's instance, created on first use on the main thread.
    static AppState &shared();
    // The application's instance when it has been created, else nothing.
    static AppState *sharedIfCreated();
    static Environment standardEnvironment();

    explicit AppState(Environment environment, QObject *parent = nullptr);
    ~AppState() override;

    bool isCapturing() const { return m_isCapturing; }
    // Turning capture on does nothing while the store is not open: capture that
    // could store nothing is never started, and the saved switch keeps its value.
    void setIsCapturing(bool value);
    // Whether the encrypted store opened; without it nothing can be stored.
    bool isStorageAvailable() const;
    bool isAudioRecording() const { return m_isAudioRecording; }
    void setIsAudioRecording(bool value);
    bool isMeetingRecording() const { return m_isMeetingRecording; }
    // The recorder that the audio switch starts and stops.
    MeetingAudioCaptureManager *recorder() const { return m_env.recorder; }
    void setIsMeetingRecording(bool value) { m_isMeetingRecording = value; }

    std::optional<std::chrono::system_clock::time_point> lastCaptureTime() const { return m_lastCaptureTime; }
    bool hasScreenRecordingPermission() const { return m_hasScreenRecordingPermission; }
    bool hasMicrophonePermission() const { return m_hasMicrophonePermission; }
    double audioRecordingDuration() const { return m_audioRecordingDuration; }

    // Why the audio switch went back to off the last time the user turned it
    // on: the sound server's answer when the server was the cause (none
    // answered, or it would not open its default source), else the recorder's
    // error. None before the first failed try, from the next try on, and once
    // the sound server's cause has gone (the microphone opens again).
    struct AudioRecordingRefusal
    {
        std::optional<MicrophoneAccess::Answer> soundServer;
        std::string error;
    };
    const std::optional<AudioRecordingRefusal> &audioRecordingRefusal() const { return m_audioRecordingRefusal; }

    // While capture runs: whether the last tick skipped its frame because a
    // Lumora window was in front (nothing is recorded then).
    bool isCapturePausedForOwnWindow() const { return m_isCapturePausedForOwnWindow; }

    // True while the one-shot idle reminder timer is pending.
    bool isIdleReminderPending() const;

    void handleSystemWillSleep();
    void handleSystemDidWake();

    // The application quits, in two steps. haltCapture(): no new tick starts and
    // the frame being saved is finished; the idle reminder is disarmed. The saved
    // switches and a recording in progress stay as they are, so that the next
    // start resumes them. shutDown() then waits for the recognitions that capture
    // started (once the recognition workers have ended, they come back at once and
    // leave their frames pending) and releases the capture path; it halts capture
    // first when that has not happened yet. It waits for a tick or a permission
    // check under way no longer than `deadline`, and tells whether they have ended.
    void haltCapture();
    bool shutDown(std::chrono::steady_clock::time_point deadline);

signals:
    void isCapturingChanged(bool isCapturing);
    void isAudioRecordingChanged(bool isAudioRecording);
    void lastCaptureTimeChanged();
    void hasScreenRecordingPermissionChanged(bool granted);
    void hasMicrophonePermissionChanged(bool granted);
    void audioRecordingDurationChanged(double seconds);
    void audioRecordingRefusalChanged();
    void capturePausedForOwnWindowChanged(bool paused);
    // The start-up permission test has finished and its results are stored.
    void permissionsChecked();

private:
    void queueRecoveredRecordings();
    void checkPermissionsOnStartup();
    void startCapture();
    void stopCapture();
    void startAudioRecording();
    void startAudioRecordingInternal();
    void stopAudioRecording();
    void setupSleepWakeObserver();
    void observeRecordings();
    void updateIdleReminderTimer();
    void showIdleReminder();
    void setHasMicrophonePermission(bool granted);
    void setAudioRecordingDuration(double seconds);
    void setAudioRecordingRefusal(std::optional<AudioRecordingRefusal> refusal);
    // A refusal whose cause was the sound server follows the server's latest answer.
    void followMicrophoneAnswer();
    void setCapturePausedForOwnWindow(bool paused);

    Environment m_env;
    std::unique_ptr<QTimer> m_idleReminderTimer;
    bool m_isCapturing = false;
    bool m_isAudioRecording = false;
    std::optional<std::chrono::system_clock::time_point> m_lastCaptureTime;
    bool m_hasScreenRecordingPermission = false;
    bool m_hasMicrophonePermission = false;
    double m_audioRecordingDuration = 0;
    bool m_isMeetingRecording = false;
    std::optional<AudioRecordingRefusal> m_audioRecordingRefusal;
    bool m_isCapturePausedForOwnWindow = false;
    bool m_isStoppingForSleep = false;
    std::unique_ptr<CaptureRunner> m_captureScheduler;
    std::unique_ptr<QTimer> m_audioTimer;
    // Blocking permission tests run here; destroyed first, it waits for them.
    WorkerPool m_workers{1}; // permission checks and requests, which block
};
