#include "Sonexa/Diarizer/Extraction/AudioValidation.h"

#include "Sonexa/Diarizer/Offline/Utils/VDSPOperations.h"

#include <algorithm>
#include <cmath>

bool AudioValidation::validateEmbedding(const std::vector<float> &embedding) const
{
    if (embedding.empty())
        return false;
    if (!std::all_of(embedding.begin(), embedding.end(), [](float value) { return std::isfinite(value); }))
        return false;
    return std::sqrt(VDSPOperations::sumOfSquares(embedding)) > 0.1f;
}

AudioValidationResult AudioValidation::validateAudio(const std::vector<float> &samples) const
{
    AudioValidationResult result;
    result.durationSeconds = float(samples.size()) / 16000.0f;
    if (result.durationSeconds < 1.0f)
        result.issues.emplace_back("Audio too short (minimum 1 second)");
    if (samples.empty())
        result.issues.emplace_back("No audio data");
    const float rms = samples.empty() ? 0.0f : std::sqrt(VDSPOperations::sumOfSquares(samples) / float(samples.size()));
    if (rms < 0.01f)
        result.issues.emplace_back("Audio too quiet or silent");
    result.isValid = result.issues.empty();
    return result;
}
