#pragma once

#include "Orvane/Core/AudioEncoding.h"
#include "Orvane/Core/WhisperMLModel.h"

// The audio-encoder stage over the "AudioEncoder" model. Its sizes are read
// from the loaded model's declaration each time they are asked for, and are
// absent without a model.
class AudioEncoder : public AudioEncoding, public WhisperMLModel
{
public:
    // Dimensions 1 and 3 of the output "encoder_output_embeds".
    std::optional<std::int64_t> embedSize() const override;
    std::optional<std::int64_t> sequenceLength() const;

    // A value that is not a multi-array throws audioProcessingFailed;
    // otherwise as the multi-array form.
    std::optional<AudioEncoderOutputType> encodeFeatures(const FeatureExtractorOutputType &features) override;
    // In this order: no model throws modelsUnavailable, a cancelled caller
    // gets CancellationError; then one prediction inside the "EncodeAudio"
    // interval. A prediction without a multi-array "encoder_output_embeds"
    // gives nothing; its errors pass unchanged.
    std::optional<MLMultiArray> encodeFeatures(const MLMultiArray &features);
};
