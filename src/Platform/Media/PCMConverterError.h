#pragma once

#include "Platform/Core/FailureCause.h"

#include <stdexcept>
#include <string>

// The resampling library refused a conversion; the text is FFmpeg's
// description. Its cause is the one FFmpeg's result says (memory, mostly),
// else the content's.
class PCMConverterError : public std::runtime_error, public CausedFailure
{
public:
    explicit PCMConverterError(const std::string &what, FailureCause cause = FailureCause::content)
        : std::runtime_error(what), m_cause(cause)
    {
    }
    FailureCause failureCause() const noexcept override { return m_cause; }

private:
    FailureCause m_cause;
};
