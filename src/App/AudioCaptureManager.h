#pragma once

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
    // again and again off the main thread: records a sound server that went
    // away without opening anything, and tests the source afresh only when the
    // last answer may no longer hold (a server that came back, a refused
    // source, a default source that went). Blocking for at most a few seconds.
    virtual void followSoundServer();

private:
    bool testAndRecord();
    PermissionsManager &permissions() const;

    PermissionsManager *m_permissions;
};
