#pragma once

#include "Platform/Core/FailureCause.h"

// Why an audio recording could not start. Its cause is the system's: the
// sound server, its devices or the store failed at that moment, and a later
// start may succeed; only a format the engine refuses is the content's.
class MeetingAudioError : public CausedError
{
public:
    enum class Code {
        noSoundServer,  // no sound server answered
        noOutputDevice, // the sound server has no output to record
        formatError,
        engineSetupFailed,
        // The store refused the recording's row: a recording without one could
        // never be listed or transcribed, so it does not start.
        recordingRowFailed,
    };
    explicit MeetingAudioError(Code code);
    Code code() const { return m_code; }

private:
    Code m_code;
};
