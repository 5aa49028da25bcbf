#include "Capture/CaptureError.h"

CaptureError::CaptureError(Code code)
    : CausedError(description(code), code == captureStopped ? FailureCause::cancelled : FailureCause::system)
    , m_code(code)
{
}

const char *CaptureError::description(Code code)
{
    switch (code) {
    case noDisplayFound:
        return "No display found for capture";
    case captureNotStarted:
        return "Screen capture has not been started";
    case noFrameAvailable:
        return "No frame available from capture stream";
    case captureStopped:
        return "Screen capture has been stopped";
    }
    return "Unknown capture error";
}
