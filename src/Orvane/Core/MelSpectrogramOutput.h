#pragma once

#include "Orvane/Core/ModelOutput.h"

class MelSpectrogramOutput : public ModelOutput
{
public:
    using ModelOutput::ModelOutput;
    explicit MelSpectrogramOutput(MLMultiArray melspectrogram_features)
        : ModelOutput(dictionary({{"melspectrogram_features", MLFeatureValue(std::move(melspectrogram_features))}}))
    {
    }
    MLMultiArray melspectrogramFeatures() const { return required("melspectrogram_features"); }
};
