#pragma once

#include "Platform/ML/MLMultiArray.h"

#include <cstdint>
#include <vector>

// The token lists of a decoding after one sampling step.
struct SamplingResult
{
    std::vector<std::int64_t> tokens;
    std::vector<float> logProbs; // one per token
    bool completed = false;
};

// Picks the next token of a window from the (filtered) logits of one step and
// closes a finished token list with the end-of-text token.
class TokenSampling
{
public:
    virtual ~TokenSampling() = default;
    // The given lists with the sampled token and its log-probability
    // appended; the inputs are not changed.
    virtual SamplingResult update(const std::vector<std::int64_t> &tokens, const MLMultiArray &logits,
                                  const std::vector<float> &logProbs) = 0;
    virtual SamplingResult finalize(const std::vector<std::int64_t> &tokens,
                                    const std::vector<float> &logProbs) = 0;
};
