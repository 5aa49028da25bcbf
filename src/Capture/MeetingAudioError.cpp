#include "Capture/MeetingAudioError.h"

namespace {
const char *describe(MeetingAudioError::Code code)
{
    switch (code) {
    case MeetingAudioError::Code::noSoundServer:
        return "No sound server answered; start PulseAudio or PipeWire (with its PulseAudio service)";
    case MeetingAudioError::Code::noOutputDevice:
        return "No audio output device available for system-audio capture";
    case MeetingAudioError::Code::formatError:
        return "Failed to create audio format";
    case MeetingAudioError::Code::engineSetupFailed:
        return "Failed to setup audio engine";
    case MeetingAudioError::Code::recordingRowFailed:
        return "Failed to save the recording in the database";
    }
    return "Failed to setup audio engine";
}
} // namespace

MeetingAudioError::MeetingAudioError(Code code)
    : CausedError(describe(code), code == Code::formatError ? FailureCause::content : FailureCause::system)
    , m_code(code)
{
}
