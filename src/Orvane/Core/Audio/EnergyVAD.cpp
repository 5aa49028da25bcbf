#include "Orvane/Core/Audio/EnergyVAD.h"

#include "Orvane/Core/Audio/AudioProcessor.h"

EnergyVAD::EnergyVAD(std::int64_t sampleRate, Seconds seconds, float energyThreshold)
    : EnergyVAD(sampleRate, static_cast<std::int64_t>(seconds.frameLength * float(sampleRate)),
                static_cast<std::int64_t>(seconds.frameOverlap * float(sampleRate)), energyThreshold)
{
}

std::vector<bool> EnergyVAD::voiceActivity(std::span<const float> waveform) const
{
    if (frameLengthSamples <= 0)
        return {};
    const auto size = static_cast<std::int64_t>(waveform.size());
    const std::int64_t chunkCount = (size + frameLengthSamples - 1) / frameLengthSamples;
    return AudioProcessor::calculateVoiceActivityInChunks(waveform, chunkCount, frameLengthSamples, frameOverlapSamples, energyThreshold);
}
