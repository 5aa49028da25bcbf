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

void AudioCaptureManager::followSoundServer()
{
    switch (MicrophoneAccess::lookAtServer()) {
    case MicrophoneAccess::ServerState::noSoundServer:
        permissions().recordMicrophoneAnswer(MicrophoneAccess::Answer::noSoundServer);
        return;
    case MicrophoneAccess::ServerState::defaultSource:
        // An opened source on a server that still answers with one holds.
        if (permissions().microphoneAnswer() == MicrophoneAccess::Answer::opened)
            return;
        break;
    case MicrophoneAccess::ServerState::noDefaultSource:
        break;
    }
    testAndRecord();
}

bool AudioCaptureManager::testAndRecord()
{
    const MicrophoneAccess::Answer answer = MicrophoneAccess::testDefaultSource();
    permissions().recordMicrophoneAnswer(answer);
    return answer == MicrophoneAccess::Answer::opened;
}

PermissionsManager &AudioCaptureManager::permissions() const
{
    return m_permissions ? *m_permissions : PermissionsManager::shared();
}
