#include "Orvane/Core/Text/GreedyTokenSampler.h"

#include "Orvane/Utilities/LogitsMath.h"
#include "Orvane/Utilities/WhisperError.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>

namespace {
GreedyTokenSampler::RandomSource systemRandom()
{
    auto engine = std::make_shared<std::mt19937>(std::random_device{}());
    return [engine] { return static_cast<std::uint32_t>((*engine)()); };
}

// The logits in single precision, into a buffer that is reused step after step.
void readLogits(const MLMultiArray &logits, std::vector<float> &values)
{
    values.resize(static_cast<std::size_t>(logits.count()));
    if (logits.dataType() == MLMultiArrayDataType::float16 && logits.isContiguous()) {
        LogitsMath::widen(logits.data<Float16>(), values.data(), values.size());
    } else {
        for (std::size_t i = 0; i < values.size(); ++i)
            values[i] = static_cast<float>(Float16(static_cast<float>(logits.value(static_cast<std::int64_t>(i)))));
    }
}
} // namespace

GreedyTokenSampler::GreedyTokenSampler(Float16 temperature, std::int64_t eotToken, DecodingOptions decodingOptions)
    : GreedyTokenSampler(temperature, eotToken, std::move(decodingOptions), systemRandom())
{
}

GreedyTokenSampler::GreedyTokenSampler(Float16 temperature, std::int64_t eotToken, DecodingOptions decodingOptions,
                                       RandomSource randomSource)
    : temperature(temperature), eotToken(eotToken), decodingOptions(std::move(decodingOptions)),
      m_random(std::move(randomSource))
{
}

GreedyTokenSampler::RandomSource GreedyTokenSampler::seededRandom(std::uint64_t window, std::uint64_t attempt)
{
    std::seed_seq seed{std::uint32_t(window), std::uint32_t(window >> 32), std::uint32_t(attempt), std::uint32_t(attempt >> 32)};
    auto engine = std::make_shared<std::mt19937>(seed);
    return [engine] { return static_cast<std::uint32_t>((*engine)()); };
}

float GreedyTokenSampler::drawUnit()
{
    constexpr float scale = 1.0f / 16777216.0f;
    for (;;) {
        const float u = static_cast<float>(m_random() & 0xFFFFFFu) * scale;
        if (u < 1.0f)
            return u;
    }
}

std::pair<std::int64_t, float> GreedyTokenSampler::sample(const MLMultiArray &logits)
{
    constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();
    std::vector<float> &values = m_values;
    readLogits(logits, values);
    const auto vocabulary = static_cast<std::int64_t>(values.size());
    const float t = temperature.toFloat();
    if (t != 0) {
        const std::int64_t k = decodingOptions.topK;
        if (k < 1 || k > vocabulary)
            throw WhisperError(WhisperError::Kind::decodingFailed,
                               "Invalid topK " + std::to_string(k) + " for a vocabulary of "
                                   + std::to_string(vocabulary));
        LogitsMath::divide(values.data(), values.size(), t);
    }
    if (values.empty())
        return {eotToken, negativeInfinity};

    // Softmax in single precision; an all -infinity vector gives not-a-number
    // throughout. Greedy sampling needs only the sum and the largest term.
    const std::size_t best = LogitsMath::largest(values.data(), values.size());
    const float maximum = values[best];
    if (t == 0) {
        const float sum = LogitsMath::sumOfExponentials(values.data(), values.size(), maximum);
        const float probability = std::exp(values[best] - maximum) / sum;
        if (std::isnan(probability))
            return {eotToken, negativeInfinity};
        return {static_cast<std::int64_t>(best), std::log(probability)};
    }
    std::vector<float> &probs = m_probabilities;
    probs.resize(values.size());
    const float sum = LogitsMath::sumOfExponentials(values.data(), values.size(), maximum, probs.data());
    LogitsMath::divide(probs.data(), probs.size(), sum);

    const auto k = static_cast<std::size_t>(decodingOptions.topK);
    // The k largest probabilities, largest first; equal ones keep the lower
    // index first. One pass with a small sorted list.
    std::vector<std::int64_t> order;
    order.reserve(k + 1);
    auto before = [&](std::int64_t a, std::int64_t b) {
        const float pa = probs[static_cast<std::size_t>(a)];
        const float pb = probs[static_cast<std::size_t>(b)];
        return pa > pb || (pa == pb && a < b) || (std::isnan(pb) && !std::isnan(pa));
    };
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(probs.size()); ++i) {
        if (order.size() == k) {
            // Values below the last candidate cannot enter: skip past them at once.
            i = static_cast<std::int64_t>(LogitsMath::firstNotBelow(probs.data(), static_cast<std::size_t>(i),
                                                                    probs.size(), probs[std::size_t(order.back())]));
            if (i == static_cast<std::int64_t>(probs.size()))
                break;
            if (!before(i, order.back()))
                continue;
        }
        order.insert(std::upper_bound(order.begin(), order.end(), i, before), i);
        if (order.size() > k)
            order.pop_back();
    }
    float mass = 0;
    for (std::size_t i = 0; i < k; ++i)
        mass += probs[static_cast<std::size_t>(order[i])];
    if (!(mass > 0))
        return {eotToken, negativeInfinity};

    const float threshold = mass * drawUnit();
    float running = 0;
    std::size_t chosen = k - 1;
    for (std::size_t i = 0; i < k; ++i) {
        running += probs[static_cast<std::size_t>(order[i])];
        if (running >= threshold) {
            chosen = i;
            break;
        }
    }
    const std::int64_t token = order[chosen];
    return {token, std::log(probs[static_cast<std::size_t>(token)])};
}

SamplingResult GreedyTokenSampler::update(const std::vector<std::int64_t> &tokens, const MLMultiArray &logits,
                                          const std::vector<float> &logProbs)
{
    const auto [token, logProb] = sample(logits);
    SamplingResult result{tokens, logProbs, token == eotToken};
    result.tokens.push_back(token);
    result.logProbs.push_back(logProb);
    return result;
}

SamplingResult GreedyTokenSampler::finalize(const std::vector<std::int64_t> &tokens,
                                            const std::vector<float> &logProbs)
{
    SamplingResult result{tokens, logProbs, true};
    if (tokens.empty() || tokens.back() != eotToken) {
        result.tokens.push_back(eotToken);
        result.logProbs.push_back(0);
    }
    return result;
}
