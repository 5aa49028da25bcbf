#pragma once

#include <stdexcept>

// Why an audio recording could not start.
class MeetingAudioError : public std::runtime_error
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
