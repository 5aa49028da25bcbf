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
    using MicrophoneAccess::Answer;
    using MicrophoneAccess::ServerState;
    const ServerState now = MicrophoneAccess::lookAtServer();
    const int before = m_lastServerState.exchange(int(now));
    // The last answer holds for as long as the server stays as it was.
    if (before == int(now))
        return;
    switch (now) {
    case ServerState::noSoundServer:
        permissions().recordMicrophoneAnswer(Answer::noSoundServer);
        return;
    case ServerState::noDefaultSource:
        // There is nothing to record from.
        permissions().recordMicrophoneAnswer(Answer::refused);
        return;
    case ServerState::defaultSource:
        // What the source gives is known only once the user tests it. A
        // refusal the follow saw no source for is gone with its cause; one
        // found by a test while a source was there still holds.
        permissions().forgetMicrophoneAnswer(Answer::noSoundServer);
        if (before == int(ServerState::noDefaultSource) || before == int(ServerState::noSoundServer))
            permissions().forgetMicrophoneAnswer(Answer::refused);
        return;
    }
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
