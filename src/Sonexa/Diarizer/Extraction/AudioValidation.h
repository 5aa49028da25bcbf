#pragma once

#include "Sonexa/Diarizer/Core/AudioValidationResult.h"

#include <vector>

// Checks of speaker embeddings and of audio clips at 16 kHz.
struct AudioValidation
{
    // False for an empty embedding, one holding NaN or infinity, or one whose norm is 0.1 or less.
    bool validateEmbedding(const std::vector<float> &embedding) const;
    AudioValidationResult validateAudio(const std::vector<float> &samples) const;
};
