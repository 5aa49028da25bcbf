#include "Views/PermissionState.h"

#include "App/AudioCaptureManager.h"
#include "App/PermissionsManager.h"
#include "Platform/Core/QueuedCall.h"

#include <QTimer>

PermissionState::Environment PermissionState::standardEnvironment()
{
    Environment environment;
    environment.checkScreenRecording = [] { return PermissionsManager::shared().checkScreenRecordingPermission(); };
    environment.followMicrophone = [] { AudioCaptureManager::shared().followSoundServer(); };
    environment.requestScreenRecording = [] { PermissionsManager::shared().requestScreenRecordingPermission(); };
    environment.requestMicrophone = [] { return AudioCaptureManager::shared().requestMicrophonePermission(); };
    environment.permissions = &PermissionsManager::shared();
    environment.makeTimer = [](std::chrono::milliseconds interval, std::function<void()> fire) {
        auto timer = std::make_unique<QTimer>();
        timer->setInterval(interval);
        QObject::connect(timer.get(), &QTimer::timeout, std::move(fire));
        timer->start();
        return std::unique_ptr<QObject>(std::move(timer));
    };
    return environment;
}

PermissionState::PermissionState(Environment environment, QObject *parent)
    : QObject(parent), m_environment(std::move(environment)),
      m_self(std::make_shared<std::atomic<PermissionState *>>(this)),
      m_testThreads(m_environment.permissions ? m_environment.permissions : &PermissionsManager::shared())
{
    // Whichever window or switch tested the microphone, this state shows it.
    if (m_environment.permissions)
        connect(m_environment.permissions, &PermissionsManager::microphoneAuthorizationChanged, this,
                &PermissionState::showRecordedMicrophoneAnswer);
}

PermissionState::~PermissionState()
{
    m_checkTimer.reset();
    *m_self = nullptr;
}

MicrophoneAccess::Answer PermissionState::microphoneRefusal() const
{
    const std::optional<MicrophoneAccess::Answer> answer =
        m_environment.permissions ? m_environment.permissions->microphoneAnswer() : std::nullopt;
    if (!answer || *answer == MicrophoneAccess::Answer::opened)
        return MicrophoneAccess::Answer::refused;
    return *answer;
}

void PermissionState::startChecking()
{
    checkAllPermissions();
    if (m_checkTimer)
        return;
    m_checkTimer = m_environment.makeTimer(std::chrono::seconds(1), [this] { checkAllPermissions(); });
}

void PermissionState::stopChecking()
{
    m_checkTimer.reset();
}

void PermissionState::checkAllPermissions()
{
    if (!m_screenCheckRunning && m_environment.checkScreenRecording) {
        m_screenCheckRunning = true;
        runOffMainThread([check = m_environment.checkScreenRecording]() -> Result {
            const bool granted = check();
            return [granted](PermissionState &state) {
                state.m_screenCheckRunning = false;
                state.setScreenRecordingGranted(granted);
            };
        });
    }
    // What is known of the microphone now; the look at the sound server may
    // change it. The server may take a moment to answer: never on the main thread.
    showRecordedMicrophoneAnswer();
    if (!m_microphoneFollowRunning && m_environment.followMicrophone) {
        m_microphoneFollowRunning = true;
        runOffMainThread([follow = m_environment.followMicrophone]() -> Result {
            follow();
            return [](PermissionState &state) {
                state.m_microphoneFollowRunning = false;
                state.showRecordedMicrophoneAnswer();
            };
        });
    }
}

void PermissionState::requestScreenRecording()
{
    m_environment.requestScreenRecording();
}

void PermissionState::requestMicrophone()
{
    runOffMainThread([request = m_environment.requestMicrophone]() -> Result {
        const bool granted = request();
        return [granted](PermissionState &state) { state.answerMicrophoneRequest(granted); };
    });
}

void PermissionState::setScreenRecordingGranted(bool granted)
{
    m_screenRecordingGranted = granted;
    emit changed();
}

void PermissionState::setMicrophoneGranted(bool granted)
{
    m_microphoneGranted = granted;
    emit changed();
}

void PermissionState::showRecordedMicrophoneAnswer()
{
    if (!m_environment.permissions)
        return;
    setMicrophoneGranted(m_environment.permissions->microphoneAuthorization() == MicrophoneAuthorization::authorized);
}

void PermissionState::answerMicrophoneRequest(bool granted)
{
    setMicrophoneGranted(granted);
    emit microphoneRequestAnswered(granted);
}

void PermissionState::runOffMainThread(std::function<Result()> test)
{
    // The answer travels to the application rather than to the state, which
    // may be going on the main thread while the test ends.
    m_testThreads->runTest([self = m_self, test = std::move(test)] {
        if (!self->load())
            return;
        QueuedCall::postToApplication([self, result = test()] {
            if (PermissionState *state = self->load())
                result(*state);
        });
    });
}
