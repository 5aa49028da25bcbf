#pragma once

#include "Orvane/Core/ModelInput.h"

// The input of "MelSpectrogram": the padded audio window.
class MelSpectrogramInput : public ModelInput<1>
{
public:
    explicit MelSpectrogramInput(MLMultiArray audio) : ModelInput({"audio"}, {std::move(audio)}) {}
    const MLMultiArray &audio() const { return array(0); }
    void setAudio(MLMultiArray value) { array(0) = std::move(value); }
};
