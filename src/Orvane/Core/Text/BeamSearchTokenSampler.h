#pragma once

#include "Orvane/Core/Text/TokenSampling.h"

#include <cstdint>
#include <vector>

// A beam-search sampler whose search is not implemented: construction checks
// its size, and sampling reports that it is not available.
class BeamSearchTokenSampler : public TokenSampling
{
public:
    // Throws WhisperError::decodingFailed when beamSize × patience, cut toward zero, is 0 or less.
    BeamSearchTokenSampler(std::int64_t beamSize, std::int64_t eotToken, float patience = 1);

    std::int64_t beamSize;
    std::int64_t eotToken;
    float patience;
    std::int64_t maxCandidates;
    std::vector<float> finishedSequences;

    void reset() { finishedSequences.clear(); }
    // Both throw WhisperError::decodingFailed.
    SamplingResult update(const std::vector<std::int64_t> &tokens, const MLMultiArray &logits,
                          const std::vector<float> &logProbs) override;
    SamplingResult finalize(const std::vector<std::int64_t> &tokens, const std::vector<float> &logProbs) override;
};
