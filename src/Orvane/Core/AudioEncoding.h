#pragma once

#include "Orvane/Core/StageValue.h"

#include <cstdint>
#include <optional>

// The audio-encoder stage: log-mel features to the encoder's embeddings.
class AudioEncoding
{
public:
    virtual ~AudioEncoding() = default;
    virtual std::optional<std::int64_t> embedSize() const = 0;
    // Blocking; the caller's stop token (TaskCancellation) is honoured.
    virtual std::optional<AudioEncoderOutputType> encodeFeatures(const FeatureExtractorOutputType &features) = 0;
};
