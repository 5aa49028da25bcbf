#pragma once

#include "Platform/Core/WorkerPool.h"
#include "Platform/Services/MicrophoneAccess.h"

#include <QObject>

#include <atomic>
#include <functional>
#include <optional>

// The microphone authorisation as the permission tests last found it. The raw
// values are those of the platform's authorisation status (0 not determined,
// 2 denied, 3 authorised; this desktop never answers 1, restricted).
enum class MicrophoneAuthorization { notDetermined = 0, denied = 2, authorized = 3 };

// The permissions as the program knows them.
//
// Screen recording: on X11 the permission is the display itself: recording is
// permitted when the X server lets us read the screen's pixels. Nothing is
// remembered between calls.
//
// Microphone: there is no system record of a consent here; the microphone
// counts as authorised when the sound server lets us open its default source
// (AudioCaptureManager tests that). Every answer of such a test, whichever
// window or switch asked for it, is recorded here, so that every view shows the
// same state: not determined until the first answer. A refusal keeps its
// reason, so that the views can tell a missing sound server from a refused source.
//
// The tests that the windows start run on threads of this manager, which
// outlives every window: a window that goes while its test is under way does
// not wait for it. The manager waits for them when it goes.
class PermissionsManager : public QObject
{
    Q_OBJECT
public:
    static PermissionsManager &shared();
    PermissionsManager() = default;
    ~PermissionsManager() override = default;

    // Runs a blocking permission test off the main thread (any thread may
    // ask); false, and it does not run, once the tests have been stopped.
    bool runTest(std::function<void()> test);

    // Blocking (it talks to the X server): callers run it off the main thread.
    virtual bool checkScreenRecordingPermission();

    // There is no privacy page to open on this system; the request tells the user,
    // through the log, what capture needs instead.
    virtual void requestScreenRecordingPermission();

    // Any thread.
    MicrophoneAuthorization microphoneAuthorization() const;
    // The last test's answer with its reason; nothing before the first test.
    std::optional<MicrophoneAccess::Answer> microphoneAnswer() const { return m_microphone.load(); }
    // Records the answer of a microphone test (any thread). A change, also of
    // a refusal's reason alone, is announced on the application's thread.
    void recordMicrophoneAnswer(MicrophoneAccess::Answer answer);
    // Replaces the recorded answer while it is still `answer` (any thread) by
    // `replacement`; none: the microphone's state is not determined again
    // until the next test.
    void replaceMicrophoneAnswer(MicrophoneAccess::Answer answer,
                                 std::optional<MicrophoneAccess::Answer> replacement = std::nullopt);

signals:
    void microphoneAuthorizationChanged(MicrophoneAuthorization authorization);

private:
    std::atomic<std::optional<MicrophoneAccess::Answer>> m_microphone;
    // Last, so that it goes first: the tests it waits for may still record
    // their answers here. A screen test, a look at the sound server and a
    // user's request side by side.
    WorkerPool m_tests{3};
};
