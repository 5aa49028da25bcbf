#pragma once

#include "Orvane/Core/ModelInput.h"

// The input of "AudioEncoder": the log-mel features.
class AudioEncoderInput : public ModelInput<1>
{
public:
    explicit AudioEncoderInput(MLMultiArray melspectrogram_features)
        : ModelInput({"melspectrogram_features"}, {std::move(melspectrogram_features)})
    {
    }
    const MLMultiArray &melspectrogram_features() const { return array(0); }
    void setMelspectrogram_features(MLMultiArray value) { array(0) = std::move(value); }
};
