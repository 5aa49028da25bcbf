#pragma once

#include "Orvane/Core/StageValue.h"

#include <cstdint>
#include <optional>

// The log-mel stage: one window of samples to its log-mel spectrogram.
class FeatureExtracting
{
public:
    virtual ~FeatureExtracting() = default;
    virtual std::optional<std::int64_t> melCount() const = 0;
    virtual std::optional<std::int64_t> windowSamples() const = 0;
    // Blocking; the caller's stop token (TaskCancellation) is honoured.
    virtual std::optional<FeatureExtractorOutputType> logMelSpectrogram(const AudioProcessorOutputType &audio) = 0;
};
