#pragma once

#include "Orvane/Core/ModelOutput.h"

class AudioEncoderOutput : public ModelOutput
{
public:
    using ModelOutput::ModelOutput;
    explicit AudioEncoderOutput(MLMultiArray encoder_output_embeds)
        : ModelOutput(dictionary({{"encoder_output_embeds", MLFeatureValue(std::move(encoder_output_embeds))}}))
    {
    }
    MLMultiArray encoder_output_embeds() const { return required("encoder_output_embeds"); }
};
