#pragma once

#include "Platform/Services/MicrophoneAccess.h"

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>

class PermissionsManager;

// The live state of the permissions the first-run window shows, tested
// once a second while it exists. Used on the main thread; tests that talk to the
// X server or the sound server run on a worker thread and hand their answer back.
class PermissionState : public QObject
{
    Q_OBJECT
public:
    struct Environment
    {
        // Blocking tests, run off the main thread.
        std::function<bool()> checkScreenRecording;
        std::function<bool()> checkMicrophone;
        std::function<void()> requestScreenRecording;
        // Blocking; its answer sets the microphone flag.
        std::function<bool()> requestMicrophone;
        // Where the microphone tests record their answers with the reason of a
        // refusal; none: every refusal counts as the source's own.
        PermissionsManager *permissions = nullptr;
        // A repeating timer that calls `fire` every `interval` until destroyed.
        std::function<std::unique_ptr<QObject>(std::chrono::milliseconds interval, std::function<void()> fire)> makeTimer;
    };
    // The application's own permission tests and a QTimer.
    static Environment standardEnvironment();

    explicit PermissionState(Environment environment, QObject *parent = nullptr);
    ~PermissionState() override;

    bool screenRecordingGranted() const { return m_screenRecordingGranted; }
    bool microphoneGranted() const { return m_microphoneGranted; }
    // Why the last microphone test was refused: no sound server answered, or
    // the server refused its default source.
    MicrophoneAccess::Answer microphoneRefusal() const;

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
    void answerMicrophoneRequest(bool granted);
    // Runs `test` on a worker thread and `apply` with its answer on the main
    // thread, unless this state is gone by then.
    void runOffMainThread(std::function<bool()> test, void (PermissionState::*apply)(bool));

    Environment m_environment;
    bool m_screenRecordingGranted = false;
    bool m_microphoneGranted = false;
    std::unique_ptr<QObject> m_checkTimer;
};
