#include "Views/PermissionState.h"

#include "App/AudioCaptureManager.h"
#include "App/PermissionsManager.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>

PermissionState::Environment PermissionState::standardEnvironment()
{
    Environment environment;
    environment.checkScreenRecording = [] { return PermissionsManager::shared().checkScreenRecordingPermission(); };
    environment.checkMicrophone = [] { return AudioCaptureManager::shared().hasMicrophonePermission(); };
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
    : QObject(parent), m_environment(std::move(environment))
{
    // The view runs the first test when it comes on screen; the timer the rest.
    QPointer<PermissionState> self(this);
    m_checkTimer = m_environment.makeTimer(std::chrono::seconds(1), [self] {
        if (self)
            self->checkAllPermissions();
    });
}

PermissionState::~PermissionState() = default;

MicrophoneAccess::Answer PermissionState::microphoneRefusal() const
{
    const std::optional<MicrophoneAccess::Answer> answer =
        m_environment.permissions ? m_environment.permissions->microphoneAnswer() : std::nullopt;
    if (!answer || *answer == MicrophoneAccess::Answer::opened)
        return MicrophoneAccess::Answer::refused;
    return *answer;
}

void PermissionState::checkAllPermissions()
{
    runOffMainThread(m_environment.checkScreenRecording, &PermissionState::setScreenRecordingGranted);
    // The sound server may take a moment to answer: never on the main thread.
    runOffMainThread(m_environment.checkMicrophone, &PermissionState::setMicrophoneGranted);
}

void PermissionState::requestScreenRecording()
{
    m_environment.requestScreenRecording();
}

void PermissionState::requestMicrophone()
{
    runOffMainThread(m_environment.requestMicrophone, &PermissionState::answerMicrophoneRequest);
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

void PermissionState::answerMicrophoneRequest(bool granted)
{
    setMicrophoneGranted(granted);
    emit microphoneRequestAnswered(granted);
}

void PermissionState::runOffMainThread(std::function<bool()> test, void (PermissionState::*apply)(bool))
{
    QPointer<PermissionState> self(this);
    QThreadPool::globalInstance()->start([self, test = std::move(test), apply] {
        const bool answer = test();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, apply, answer] {
                if (self)
                    (self.data()->*apply)(answer);
            },
            Qt::QueuedConnection);
    });
}
