#pragma once

#include "Orvane/Core/DecodingOptions.h"
#include "Orvane/Core/Text/TokenSampling.h"
#include "Platform/ML/Float16.h"

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

// Samples with one temperature: 0 takes the most likely token, any other
// temperature draws among the `topK` most likely tokens of the tempered
// distribution. The logits are half precision; the probabilities are computed
// in single precision (the temperature applied as a single-precision
// division), and every reported log-probability is the full tempered
// distribution's, never renormalised over the candidates.
class GreedyTokenSampler : public TokenSampling
{
public:
    // Yields random bits; only the low 24 are used for each draw.
    using RandomSource = std::function<std::uint32_t()>;

    GreedyTokenSampler(Float16 temperature, std::int64_t eotToken, DecodingOptions decodingOptions);
    // As above, drawing from the given source (tests seed it).
    GreedyTokenSampler(Float16 temperature, std::int64_t eotToken, DecodingOptions decodingOptions,
                       RandomSource randomSource);

    // Random bits that depend only on `window` and `attempt` (where a window
    // starts, and which of its decoding attempts draws): a window that falls
    // back to sampling is decoded the same in every run.
    static RandomSource seededRandom(std::uint64_t window, std::uint64_t attempt);

    Float16 temperature;
    std::int64_t eotToken;
    DecodingOptions decodingOptions;

    // Throws WhisperError::decodingFailed when the temperature is not 0 and
    // `topK` is below 1 or above the vocabulary size. A step whose candidate
    // mass is zero or not a number (every logit forbidden) answers
    // end-of-text with log-probability -infinity, so the window ends and its
    // average log-probability decides whether it is decoded again.
    SamplingResult update(const std::vector<std::int64_t> &tokens, const MLMultiArray &logits,
                          const std::vector<float> &logProbs) override;
    // Appends end-of-text with log-probability 0 unless the list already ends with it.
    SamplingResult finalize(const std::vector<std::int64_t> &tokens, const std::vector<float> &logProbs) override;

    // One sampling step: the token and its log-probability.
    std::pair<std::int64_t, float> sample(const MLMultiArray &logits);

private:
    // Uniform in [0, 1): 24 random bits / 2^24.
    float drawUnit();

    RandomSource m_random;
    // Buffers of the vocabulary's width, kept from step to step.
    std::vector<float> m_values;
    std::vector<float> m_probabilities;
};
