#pragma once

#include "Platform/Core/FailureCause.h"

// An audio file could not be opened or read; the text names the file and
// gives FFmpeg's description. Its cause is the one FFmpeg's result says
// (memory, a call of the system's that may pass, what lies where the file
// belongs), else the content's: audio that does not decode.
class AudioFileError : public CausedError
{
public:
    using CausedError::CausedError;
};
