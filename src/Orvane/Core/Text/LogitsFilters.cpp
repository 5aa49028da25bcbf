#include "Orvane/Core/Text/LogitsFilters.h"

#include "Orvane/Utilities/LogitsMath.h"
#include "Orvane/Utilities/MLMultiArrayExtensions.h"
#include "Platform/ML/Float16.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {
const Float16 negativeInfinity(-std::numeric_limits<float>::infinity());

std::vector<std::vector<std::int64_t>> indexesOf(const std::vector<std::int64_t> &ids)
{
    std::vector<std::vector<std::int64_t>> indexes;
    indexes.reserve(ids.size());
    for (std::int64_t id : ids)
        indexes.push_back({0, 0, id});
    return indexes;
}

void forbid(MLMultiArray &logits, const std::vector<std::vector<std::int64_t>> &indexes)
{
    if (!indexes.empty())
        MLMultiArrayExtensions::fill(logits, indexes, negativeInfinity);
}

float roundToHalf(float value) { return Float16(value).toFloat(); }
} // namespace

SuppressTokensFilter::SuppressTokensFilter(std::vector<std::int64_t> suppressTokens)
    : suppressTokens(std::move(suppressTokens)), suppressTokenIndexes(indexesOf(this->suppressTokens))
{
}

MLMultiArray SuppressTokensFilter::filterLogits(MLMultiArray logits, const std::vector<std::int64_t> &) const
{
    forbid(logits, suppressTokenIndexes);
    return logits;
}

SuppressBlankFilter::SuppressBlankFilter(SpecialTokens specialTokens, std::int64_t sampleBegin)
    : specialTokens(specialTokens), sampleBegin(sampleBegin),
      suppressTokenIndexes(indexesOf({specialTokens.whitespaceToken, specialTokens.endToken}))
{
}

MLMultiArray SuppressBlankFilter::filterLogits(MLMultiArray logits, const std::vector<std::int64_t> &tokens) const
{
    if (static_cast<std::int64_t>(tokens.size()) == sampleBegin)
        forbid(logits, suppressTokenIndexes);
    return logits;
}

TimestampRulesFilter::TimestampRulesFilter(SpecialTokens specialTokens, std::int64_t sampleBegin,
                                           std::optional<std::int64_t> maxInitialTimestampIndex,
                                           bool isModelMultilingual)
    : specialTokens(specialTokens), sampleBegin(sampleBegin), maxInitialTimestampIndex(maxInitialTimestampIndex),
      isModelMultilingual(isModelMultilingual)
{
}

std::optional<std::int64_t> TimestampRulesFilter::sampleBeginFor(const std::vector<std::int64_t> &tokens) const
{
    if (!isModelMultilingual)
        return sampleBegin;
    const std::size_t look = std::min<std::size_t>(3, tokens.size());
    for (std::size_t k = 0; k < look; ++k) {
        if (tokens[k] == specialTokens.transcribeToken || tokens[k] == specialTokens.translateToken)
            return std::max(static_cast<std::int64_t>(k) + 1, sampleBegin);
    }
    return std::nullopt;
}

MLMultiArray TimestampRulesFilter::filterLogits(MLMultiArray logits, const std::vector<std::int64_t> &tokens) const
{
    const std::optional<std::int64_t> begin = sampleBeginFor(tokens);
    const auto count = static_cast<std::int64_t>(tokens.size());
    if (!begin || count < *begin)
        return logits;

    const std::int64_t timeBegin = specialTokens.timeTokenBegin;
    const std::int64_t vocabulary = logits.shape().empty() ? 0 : logits.shape().back();
    // Ranges are clipped to the array, so a vocabulary smaller than the
    // special ids cannot write outside it.
    auto forbidRange = [&](std::int64_t from, std::int64_t to) {
        from = std::clamp<std::int64_t>(from, 0, vocabulary);
        to = std::clamp<std::int64_t>(to, 0, vocabulary);
        if (from < to)
            MLMultiArrayExtensions::fillLastDimension(logits, from, to, negativeInfinity);
    };

    if (specialTokens.noTimestampsToken >= 0 && specialTokens.noTimestampsToken < vocabulary)
        forbid(logits, {{0, 0, specialTokens.noTimestampsToken}});

    if (count > *begin) {
        const auto sampledBegin = tokens.begin() + *begin;
        const bool lastWasTimestamp = tokens.back() >= timeBegin;
        const bool penultimateWasTimestamp = count - *begin < 2 || tokens[std::size_t(count - 2)] >= timeBegin;
        if (lastWasTimestamp) {
            if (penultimateWasTimestamp)
                forbidRange(timeBegin, vocabulary);
            else
                forbidRange(0, specialTokens.endToken);
        }
        std::optional<std::int64_t> lastTimestamp;
        for (auto it = sampledBegin; it != tokens.end(); ++it)
            if (*it >= timeBegin)
                lastTimestamp = *it;
        if (lastTimestamp) {
            const std::int64_t limit =
                lastWasTimestamp && !penultimateWasTimestamp ? *lastTimestamp : *lastTimestamp + 1;
            forbidRange(timeBegin, limit);
        }
    }

    if (sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(logits, timeBegin))
        forbidRange(0, timeBegin);
    return logits;
}

bool TimestampRulesFilter::sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(const MLMultiArray &logits,
                                                                              std::int64_t timeTokenBegin)
{
    const std::int64_t count = logits.count();
    if (count == 0)
        return false;
    const std::int64_t split = std::clamp<std::int64_t>(timeTokenBegin, 0, count);
    // A buffer of the vocabulary's width per thread, kept from step to step.
    thread_local std::vector<float> values;
    values.resize(static_cast<std::size_t>(count));
    if (logits.dataType() == MLMultiArrayDataType::float16 && logits.isContiguous()) {
        LogitsMath::widen(logits.data<Float16>(), values.data(), values.size());
    } else {
        for (std::int64_t i = 0; i < count; ++i)
            values[std::size_t(i)] = roundToHalf(static_cast<float>(logits.value(i)));
    }

    const float maximum = values[LogitsMath::largest(values.data(), values.size())];
    const float sum = LogitsMath::sumOfExponentials(values.data(), values.size(), maximum);
    const float shift = maximum + std::log(sum);
    // Rounding to half is monotonic, so the text part's maximum needs one
    // rounding; only the timestamp part is rounded value by value.
    const float inf = std::numeric_limits<float>::infinity();
    float textMax = LogitsMath::greatest(values.data(), std::size_t(split));
    textMax = split > 0 ? roundToHalf(textMax - shift) : -inf;

    float timestampMax = -inf;
    for (std::int64_t i = split; i < count; ++i) {
        float &v = values[std::size_t(i)];
        v = roundToHalf(v - shift);
        timestampMax = std::max(timestampMax, v);
    }
    float timestampLogSumExp = -inf;
    if (std::isfinite(timestampMax)) {
        float total = 0;
        for (std::int64_t i = split; i < count; ++i)
            total += std::exp(values[std::size_t(i)] - timestampMax);
        timestampLogSumExp = timestampMax + std::log(total);
    }
    timestampLogSumExp = roundToHalf(timestampLogSumExp);
    return timestampLogSumExp > textMax;
}

LanguageLogitsFilter::LanguageLogitsFilter(std::set<std::int64_t> allLanguageTokens, std::int64_t logitsDim,
                                           std::int64_t sampleBegin)
    : allLanguageTokens(std::move(allLanguageTokens)), logitsDim(logitsDim), sampleBegin(sampleBegin),
      nonLanguageTokenIndexes(getNonLanguageTokenIndexes(logitsDim, this->allLanguageTokens))
{
}

std::vector<std::vector<std::int64_t>> LanguageLogitsFilter::getNonLanguageTokenIndexes(
    std::int64_t logitsDim, const std::set<std::int64_t> &allLanguageTokens)
{
    std::vector<std::vector<std::int64_t>> indexes;
    for (std::int64_t id = 0; id < logitsDim; ++id)
        if (!allLanguageTokens.count(id))
            indexes.push_back({0, 0, id});
    return indexes;
}

MLMultiArray LanguageLogitsFilter::filterLogits(MLMultiArray logits, const std::vector<std::int64_t> &tokens) const
{
    if (static_cast<std::int64_t>(tokens.size()) >= sampleBegin)
        forbid(logits, nonLanguageTokenIndexes);
    return logits;
}
