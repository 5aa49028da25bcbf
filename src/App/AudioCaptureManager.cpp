#include "App/AudioCaptureManager.h"

#include "App/PermissionsManager.h"
#include "Platform/Services/MicrophoneAccess.h"

AudioCaptureManager &AudioCaptureManager::shared()
{
    static AudioCaptureManager manager;
    return manager;
}

AudioCaptureManager::AudioCaptureManager(PermissionsManager *permissions) : m_permissions(permissions) {}

bool AudioCaptureManager::hasMicrophonePermission()
{
    return testAndRecord();
}

bool AudioCaptureManager::requestMicrophonePermission()
{
    return testAndRecord();
}

bool AudioCaptureManager::testAndRecord()
{
    const MicrophoneAccess::Answer answer = MicrophoneAccess::testDefaultSource();
    (m_permissions ? *m_permissions : PermissionsManager::shared()).recordMicrophoneAnswer(answer);
    return answer == MicrophoneAccess::Answer::opened;
}
