#include "App/AudioCaptureManager.h"

#include "App/PermissionsManager.h"
#include "Platform/Services/MicrophoneAccess.h"

#include <utility>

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
    std::lock_guard guard(m_recording);
    const int before = std::exchange(m_lastServerState, int(now));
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
    case ServerState::defaultSource: {
        // An answer that blamed a missing server or source is gone with its
        // cause. A server that let this user's processes record lets them
        // again when it comes back (a restart withdraws no consent), so a
        // source that opened before is taken to open again; a recording that
        // finds otherwise says so where it was started. A refusal is not
        // carried over: a restart is how a broken source is mended, and only
        // the next test can tell. A refusal a test found while a source was
        // there still holds.
        const std::optional<Answer> known =
            m_lastServerAnswerOpened ? std::optional<Answer>(Answer::opened) : std::nullopt;
        permissions().replaceMicrophoneAnswer(Answer::noSoundServer, known);
        if (before == int(ServerState::noDefaultSource) || before == int(ServerState::noSoundServer))
            permissions().replaceMicrophoneAnswer(Answer::refused, known);
        return;
    }
    }
}

bool AudioCaptureManager::testAndRecord()
{
    const MicrophoneAccess::Answer answer = MicrophoneAccess::testDefaultSource();
    std::lock_guard guard(m_recording);
    // A server that answered had a source to offer, as far as the looks
    // need to know: a refusal then holds until the server changes.
    m_lastServerState = int(answer == MicrophoneAccess::Answer::noSoundServer
                                ? MicrophoneAccess::ServerState::noSoundServer
                                : MicrophoneAccess::ServerState::defaultSource);
    if (answer != MicrophoneAccess::Answer::noSoundServer)
        m_lastServerAnswerOpened = answer == MicrophoneAccess::Answer::opened;
    permissions().recordMicrophoneAnswer(answer);
    return answer == MicrophoneAccess::Answer::opened;
}

PermissionsManager &AudioCaptureManager::permissions() const
{
    return m_permissions ? *m_permissions : PermissionsManager::shared();
}
