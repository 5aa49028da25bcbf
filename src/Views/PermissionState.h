#pragma once

#include "Platform/Core/WorkerPool.h"
#include "Platform/Services/MicrophoneAccess.h"

#include <QObject>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

class PermissionsManager;

// The live state of the permissions the first-run window shows, tested once a
// second while the window is on screen. Used on the main thread; tests that talk
// to the X server or the sound server run on threads this state owns, which
// it stops and joins when it goes, and hand their answer back.
//
// The microphone is never opened to show its state: the state follows the
// sound server (whether it answers and names a default source) and the answer
// of the last test of it, which only a request for it makes.
class PermissionState : public QObject
{
    Q_OBJECT
public:
    struct Environment
    {
        // Blocking, run off the main thread: whether the screen can be recorded.
        std::function<bool()> checkScreenRecording;
        // Blocking, run off the main thread: looks at the sound server without
        // opening the microphone, and records in `permissions` what a change
        // there tells of the microphone.
        std::function<void()> followMicrophone;
        std::function<void()> requestScreenRecording;
        // Blocking: opens the microphone once; its answer sets the microphone flag.
        std::function<bool()> requestMicrophone;
        // Holds the microphone's answers, with the reason of a refusal; the
        // microphone flag follows it. None: only requestMicrophone() sets the
        // flag, and every refusal counts as the source's own.
        PermissionsManager *permissions = nullptr;
        // A repeating timer that calls `fire` every `interval` until destroyed.
        std::function<std::unique_ptr<QObject>(std::chrono::milliseconds interval, std::function<void()> fire)> makeTimer;
    };
    // The application's own permission tests and a QTimer.
    static Environment standardEnvironment();

    explicit PermissionState(Environment environment, QObject *parent = nullptr);
    // Waits for the tests still running; the ones queued do not run.
    ~PermissionState() override;

    bool screenRecordingGranted() const { return m_screenRecordingGranted; }
    bool microphoneGranted() const { return m_microphoneGranted; }
    // Why the last microphone test was refused: no sound server answered, or
    // the server refused its default source.
    MicrophoneAccess::Answer microphoneRefusal() const;

    // While the window is on screen: a test at once, then one every second.
    void startChecking();
    // The window is gone from the screen: no further test starts.
    void stopChecking();
    // A test of the screen or a look at the sound server has not answered yet.
    bool hasTestsUnderWay() const { return m_screenCheckRunning || m_microphoneFollowRunning; }

    void checkAllPermissions();
    void requestScreenRecording();
    void requestMicrophone();

signals:
    // Any flag was written (changed or not).
    void changed();
    // The answer to requestMicrophone(), after the flag took it.
    void microphoneRequestAnswered(bool granted);

private:
    void setScreenRecordingGranted(bool granted);
    void setMicrophoneGranted(bool granted);
    void showRecordedMicrophoneAnswer();
    void answerMicrophoneRequest(bool granted);
    // Runs `work` on this state's threads, unless the state is going by then.
    void runOffMainThread(std::function<void()> work);

    Environment m_environment;
    bool m_screenRecordingGranted = false;
    bool m_microphoneGranted = false;
    // A test of that kind is under way: the timer starts no second one beside
    // it, so that a test that hangs does not pile up others behind it.
    bool m_screenCheckRunning = false;
    bool m_microphoneFollowRunning = false;
    std::unique_ptr<QObject> m_checkTimer;
    // Set when the state goes: queued tests are passed over.
    std::atomic<bool> m_stopping{false};
    // The screen test, the sound server's look and the user's requests side by side.
    WorkerPool m_checks{2};
};
