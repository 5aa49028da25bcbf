#pragma once

#include "Platform/Core/FailureCause.h"

#include <stdexcept>
#include <string>

// An audio file could not be opened or read; the text names the file and
// gives FFmpeg's description. Its cause is the one FFmpeg's result says
// (memory, a call of the system's that may pass, what lies where the file
// belongs), else the content's: audio that does not decode.
class AudioFileError : public std::runtime_error, public CausedFailure
{
public:
    explicit AudioFileError(const std::string &what, FailureCause cause = FailureCause::content)
        : std::runtime_error(what), m_cause(cause)
    {
    }
    FailureCause failureCause() const noexcept override { return m_cause; }

private:
    FailureCause m_cause;
};
