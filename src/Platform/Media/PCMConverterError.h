#pragma once

#include "Platform/Core/FailureCause.h"

// The resampling library refused a conversion; the text is FFmpeg's
// description. Its cause is the one FFmpeg's result says (memory, mostly),
// else the content's.
class PCMConverterError : public CausedError
{
public:
    using CausedError::CausedError;
};
