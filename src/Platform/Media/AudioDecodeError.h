#pragma once

#include "Platform/Core/FailureCause.h"

// An audio file could not be opened or decoded; the text is FFmpeg's
// description, or what the file's own read met. Its cause is the one that
// failure says (memory, a call of the system's that may pass, what lies where
// the file belongs), else the content's: audio that does not decode. A read
// of the file that failed is carried within (std::nested_exception).
class AudioDecodeError : public CausedError
{
public:
    using CausedError::CausedError;
};
