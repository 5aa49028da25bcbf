#pragma once

#include "Platform/Core/FailureCause.h"

// Errors of the screen stream, each with a fixed English description. Its
// cause: a stop's for a stream stopped for good, else the system's (the X
// display or its stream failed now, and may come back).
class CaptureError : public CausedError
{
public:
    enum Code {
        noDisplayFound,
        captureNotStarted,
        noFrameAvailable,
        // A set-up asked for after the stream was stopped for good.
        captureStopped,
    };

    explicit CaptureError(Code code);
    Code code() const { return m_code; }
    static const char *description(Code code);

private:
    Code m_code;
};
