#pragma once

#include "Platform/Core/FailureCause.h"

#include <string>

// Thrown where a long piece of work (a decoding, a decryption, an analysis)
// ends early because its stop was requested; what it had made is dropped.
// Its cause is a stop's: nothing failed, and nothing is tried again for it.
class WorkStopped : public CausedError
{
public:
    explicit WorkStopped(const std::string &what = "The work was stopped") : CausedError(what, FailureCause::cancelled)
    {
    }
};
