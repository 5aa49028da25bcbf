#pragma once

#include "Platform/Media/AudioSampleBuffer.h"
#include "Platform/Media/PCMBuffer.h"

#include <optional>

// Turns a sample buffer of the system-audio stream into a float PCM buffer of
// its rate and channels, copying the samples once.
class SampleBufferConverter
{
public:
    // Nothing when the buffer holds no description, no data, or fewer bytes
    // than its layout reads (the size mismatch is printed).
    static std::optional<PCMBuffer> convertToPCMBuffer(const AudioSampleBuffer &buffer);
};
