#pragma once

#include "Orvane/Core/FeatureExtracting.h"
#include "Orvane/Core/WhisperMLModel.h"

// The log-mel stage over the "MelSpectrogram" model: all signal processing
// happens inside the model. Its sizes are read from the loaded model's
// declaration each time they are asked for, and are absent without a model.
class FeatureExtractor : public FeatureExtracting, public WhisperMLModel
{
public:
    // Dimension 1 of the output "melspectrogram_features".
    std::optional<std::int64_t> melCount() const override;
    // Dimension 0 of the input "audio".
    std::optional<std::int64_t> windowSamples() const override;

    // In this order: a value that is not a multi-array throws
    // audioProcessingFailed, no model throws modelsUnavailable, a cancelled
    // caller gets CancellationError; then one prediction inside the
    // "ExtractAudioFeatures" interval. A prediction without a multi-array
    // "melspectrogram_features" gives nothing; its errors pass unchanged.
    std::optional<FeatureExtractorOutputType> logMelSpectrogram(const AudioProcessorOutputType &audio) override;
};
