#include "Views/PermissionState.h"

#include "App/AudioCaptureManager.h"
#include "App/PermissionsManager.h"
#include "Platform/Core/CaughtTask.h"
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
        runOffMainThread(
            [check = m_environment.checkScreenRecording]() -> Result {
                const bool granted = check();
                return [granted](PermissionState &state) { state.setScreenRecordingGranted(granted); };
            },
            &PermissionState::m_screenCheckRunning);
    }
    // What is known of the microphone now; the look at the sound server may
    // change it. The server may take a moment to answer: never on the main thread.
    showRecordedMicrophoneAnswer();
    if (!m_microphoneFollowRunning && m_environment.followMicrophone) {
        m_microphoneFollowRunning = true;
        runOffMainThread(
            [follow = m_environment.followMicrophone]() -> Result {
                follow();
                return [](PermissionState &state) { state.showRecordedMicrophoneAnswer(); };
            },
            &PermissionState::m_microphoneFollowRunning);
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

void PermissionState::runOffMainThread(std::function<Result()> test, bool PermissionState::*underWay)
{
    // The end travels to the application rather than to the state, which
    // may be going on the main thread while the test ends.
    const bool started = m_testThreads->runTest([self = m_self, test = std::move(test), underWay] {
        if (!self->load())
            return;
        // A test that throws ends alone, said in the log; its end still
        // reaches the state, so that the next check runs it again.
        Result result;
        runCaught("PermissionState", [&] { result = test(); });
        QueuedCall::postToApplication([self, result = std::move(result), underWay] {
            PermissionState *state = self->load();
            if (!state)
                return;
            if (underWay)
                state->*underWay = false;
            if (result)
                result(*state);
        });
    });
    // Threads that have stopped take no test: none is under way.
    if (!started && underWay)
        this->*underWay = false;
}
