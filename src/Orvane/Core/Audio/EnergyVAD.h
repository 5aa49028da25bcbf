#pragma once

#include "Orvane/Core/Audio/VoiceActivityDetector.h"

// Calls a frame voiced when its root-mean-square level exceeds a threshold.
class EnergyVAD : public VoiceActivityDetector
{
public:
    // The default detector: 16 kHz, 0.1-second frames, no overlap, threshold 0.02.
    EnergyVAD(std::int64_t sampleRate = 16000, std::int64_t frameLengthSamples = 1600, std::int64_t frameOverlapSamples = 0,
              float energyThreshold = 0.02f)
        : VoiceActivityDetector(sampleRate, frameLengthSamples, frameOverlapSamples), energyThreshold(energyThreshold)
    {
    }
    struct Seconds
    {
        float frameLength = 0.1f;
        float frameOverlap = 0.0f;
    };
    // Frame length and overlap in seconds, truncated to samples.
    EnergyVAD(std::int64_t sampleRate, Seconds seconds, float energyThreshold);

    const float energyThreshold;

    // ceil(samples / frame length) flags; the last frame may be short.
    std::vector<bool> voiceActivity(std::span<const float> waveform) const override;
};
