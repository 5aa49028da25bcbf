#pragma once

#include <stdexcept>

// Errors of the screen stream, each with a fixed English description.
class CaptureError : public std::runtime_error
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
