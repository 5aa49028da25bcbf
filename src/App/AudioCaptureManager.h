#pragma once

#include <atomic>
#include <mutex>

class PermissionsManager;

// The microphone permission: the microphone counts as authorised when the sound
// server lets us open its default source. Each answer, with the reason of a
// refusal, is recorded in the permissions manager, which is where the views
// read the microphone's state.
class AudioCaptureManager
{
public:
    static AudioCaptureManager &shared();
    // Records its answers in `permissions`; the shared one when none is given.
    explicit AudioCaptureManager(PermissionsManager *permissions = nullptr);
    virtual ~AudioCaptureManager() = default;

    // Blocking for at most a few seconds (it talks to the sound server).
    virtual bool hasMicrophonePermission();

    // The system has no prompt; asking opens the source again and returns the answer.
    virtual bool requestMicrophonePermission();

    // For a view that shows the microphone's state while it is open, called
    // again and again off the main thread. It never opens the microphone: it
    // looks at whether a server answers and names a default source, and when
    // that has changed since the last look or test it says what is known without a
    // test: no sound server, a refusal where there is no source to record
    // from, and, where a server or a source came back after an answer that
    // blamed its absence, the answer it had before: authorised when the last
    // test that reached a server in this process opened its source, else
    // nothing (not determined until the next test). Blocking for at most a
    // few seconds.
    virtual void followSoundServer();

private:
    bool testAndRecord();
    PermissionsManager &permissions() const;

    PermissionsManager *m_permissions;
    // Looks and tests run side by side (the first-run window and the Audio
    // page each follow the server) and end in any order. What one found is
    // compared and recorded under this lock, so that the state it compares
    // with is always the one behind the answer recorded: an answer that
    // arrives late is then mended by the next look instead of holding.
    std::mutex m_recording;
    // What the last look or test found of the server (a
    // MicrophoneAccess::ServerState); -1 before the first. Guarded by m_recording.
    int m_lastServerState = -1;
    // The last test that a server answered opened its default source.
    std::atomic<bool> m_lastServerAnswerOpened{false};
};
