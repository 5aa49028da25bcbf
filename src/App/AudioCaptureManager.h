#pragma once

// The microphone permission: the microphone counts as authorised when the sound
// server lets us open its default source. Nothing is remembered between calls.
class AudioCaptureManager
{
public:
    static AudioCaptureManager &shared();
    AudioCaptureManager() = default;
    virtual ~AudioCaptureManager() = default;

    // Blocking for at most a few seconds (it talks to the sound server).
    virtual bool hasMicrophonePermission();

    // The system has no prompt; asking opens the source again and returns the answer.
    virtual bool requestMicrophonePermission();
};
