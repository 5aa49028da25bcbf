#include "App/PermissionsManager.h"

#include "Platform/Core/Console.h"
#include "Platform/Core/QueuedCall.h"
#include "Platform/Services/DisplayAccess.h"

#include <QCoreApplication>

PermissionsManager &PermissionsManager::shared()
{
    // First used by a test on a worker thread, as often as not: it belongs to the
    // application's thread all the same, like the views that follow it.
    static PermissionsManager &manager = [] () -> PermissionsManager & {
        static PermissionsManager made;
        if (QCoreApplication *application = QCoreApplication::instance())
            made.moveToThread(application->thread());
        return made;
    }();
    return manager;
}

bool PermissionsManager::checkScreenRecordingPermission()
{
    return DisplayAccess::canReadScreen();
}

void PermissionsManager::requestScreenRecordingPermission()
{
    Console::log("PermissionsManager",
                 "Screen capture needs an X11 display that Lumora can read; start Lumora inside the desktop session "
                 "(DISPLAY must be set)");
}

bool PermissionsManager::runTest(std::function<void()> test)
{
    return m_tests.submit(std::move(test));
}

MicrophoneAuthorization PermissionsManager::microphoneAuthorization() const
{
    const std::optional<MicrophoneAccess::Answer> answer = m_microphone.load();
    if (!answer)
        return MicrophoneAuthorization::notDetermined;
    return *answer == MicrophoneAccess::Answer::opened ? MicrophoneAuthorization::authorized
                                                       : MicrophoneAuthorization::denied;
}

void PermissionsManager::recordMicrophoneAnswer(MicrophoneAccess::Answer answer)
{
    if (m_microphone.exchange(answer) == answer)
        return;
    // Announced with the state read when the call runs, so that answers that
    // cross on their way leave every view with the last one.
    QueuedCall::post(this, [this] { emit microphoneAuthorizationChanged(microphoneAuthorization()); });
}

void PermissionsManager::replaceMicrophoneAnswer(MicrophoneAccess::Answer answer,
                                                 std::optional<MicrophoneAccess::Answer> replacement)
{
    std::optional<MicrophoneAccess::Answer> expected = answer;
    if (replacement == answer || !m_microphone.compare_exchange_strong(expected, replacement))
        return;
    QueuedCall::post(this, [this] { emit microphoneAuthorizationChanged(microphoneAuthorization()); });
}
