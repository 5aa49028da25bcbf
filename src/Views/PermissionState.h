#pragma once

#include "Platform/Services/MicrophoneAccess.h"

#include <QObject>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

class PermissionsManager;

// The live state of the permissions the first-run window shows, tested once a
// second while the window is on screen. Used on the main thread; tests that talk
// to the X server or the sound server run on the permissions manager's threads
// and hand their answer back. The state never waits for them: one still under
// way when it goes ends later, and its answer is dropped.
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
        // The functions above run on its threads (the shared manager's when
        // there is none), so what they use must last until it has gone.
        PermissionsManager *permissions = nullptr;
        // A repeating timer that calls `fire` every `interval` until destroyed.
        std::function<std::unique_ptr<QObject>(std::chrono::milliseconds interval, std::function<void()> fire)> makeTimer;
    };
    // The application's own permission tests and a QTimer.
    static Environment standardEnvironment();

    explicit PermissionState(Environment environment, QObject *parent = nullptr);
    // Waits for nothing: the tests queued do not run, and the answers of
    // those still running are dropped.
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
    // What a test hands back to the main thread: applied to the state, unless it has gone.
    using Result = std::function<void(PermissionState &state)>;
    // Runs `test` off the main thread unless the state has gone by the time
    // it would start, and applies what it returns on the main thread. `test`
    // must not use the state: it runs while the state may be going. A test
    // that throws is said in the log and applies nothing. `underWay`, when
    // given, is the flag of the test's kind: cleared on the main thread once
    // the test has ended, whether it answered or failed.
    void runOffMainThread(std::function<Result()> test, bool PermissionState::*underWay = nullptr);

    Environment m_environment;
    bool m_screenRecordingGranted = false;
    bool m_microphoneGranted = false;
    // A test of that kind is under way: the timer starts no second one beside
    // it, so that a test that hangs does not pile up others behind it.
    bool m_screenCheckRunning = false;
    bool m_microphoneFollowRunning = false;
    std::unique_ptr<QObject> m_checkTimer;
    // This state while it lives, null once it has gone; shared with the tests
    // under way. They only compare it with null; only the main thread writes
    // it and reaches the state through it.
    std::shared_ptr<std::atomic<PermissionState *>> m_self;
    // Where the tests run (the environment's permissions manager or the shared one).
    PermissionsManager *m_testThreads = nullptr;
};
