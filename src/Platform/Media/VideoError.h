#pragma once

#include "Platform/Core/FailureCause.h"

#include <string>

// A video file could not be written or read; the text is FFmpeg's
// description. Its cause: memory's for memory refused, the system's for a
// call of the system's that failed (an errno, FFmpeg's AVERROR(EIO) and the
// like), the content's for bytes or settings refused.
class VideoError : public CausedError
{
public:
    using CausedError::CausedError;
};
