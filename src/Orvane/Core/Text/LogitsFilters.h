#pragma once

#include "Orvane/Core/Text/LogitsFiltering.h"
#include "Orvane/Core/Text/SpecialTokens.h"

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

// Always forbids a fixed list of tokens (every id must be below V).
class SuppressTokensFilter : public LogitsFiltering
{
public:
    explicit SuppressTokensFilter(std::vector<std::int64_t> suppressTokens);
    MLMultiArray filterLogits(MLMultiArray logits, const std::vector<std::int64_t> &tokens) const override;

    const std::vector<std::int64_t> suppressTokens;
    const std::vector<std::vector<std::int64_t>> suppressTokenIndexes;
};

// Forbids the whitespace and end-of-text tokens at the first sampled position only.
class SuppressBlankFilter : public LogitsFiltering
{
public:
    SuppressBlankFilter(SpecialTokens specialTokens, std::int64_t sampleBegin);
    MLMultiArray filterLogits(MLMultiArray logits, const std::vector<std::int64_t> &tokens) const override;

    const SpecialTokens specialTokens;
    const std::int64_t sampleBegin;
    const std::vector<std::vector<std::int64_t>> suppressTokenIndexes;
};

// Keeps timestamps in well-formed, never-decreasing pairs, and forces a
// timestamp when the timestamps together are more likely than any text token.
class TimestampRulesFilter : public LogitsFiltering
{
public:
    TimestampRulesFilter(SpecialTokens specialTokens, std::int64_t sampleBegin,
                         std::optional<std::int64_t> maxInitialTimestampIndex, bool isModelMultilingual);
    MLMultiArray filterLogits(MLMultiArray logits, const std::vector<std::int64_t> &tokens) const override;

    // Where sampling starts in `tokens`: for a multilingual model one past
    // the task token among the first three (at least `sampleBegin`), none
    // when no task token is there (a previous-text prompt).
    std::optional<std::int64_t> sampleBeginFor(const std::vector<std::int64_t> &tokens) const;

    // The probability rule, in half precision like the model's output: the
    // log-softmax values rounded to half, the log-sum-exp of the timestamp
    // part and the maximum of the text part each rounded to half, then a
    // strict comparison (equal values or a not-a-number answer false).
    static bool sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(const MLMultiArray &logits,
                                                                   std::int64_t timeTokenBegin);

    const SpecialTokens specialTokens;
    const std::int64_t sampleBegin;
    const std::optional<std::int64_t> maxInitialTimestampIndex; // stored only
    const bool isModelMultilingual;
};

// Forbids every token that is not a language token.
class LanguageLogitsFilter : public LogitsFiltering
{
public:
    LanguageLogitsFilter(std::set<std::int64_t> allLanguageTokens, std::int64_t logitsDim, std::int64_t sampleBegin);
    MLMultiArray filterLogits(MLMultiArray logits, const std::vector<std::int64_t> &tokens) const override;

    // [0, 0, id] for every id below logitsDim, ascending, that is not a language token.
    static std::vector<std::vector<std::int64_t>> getNonLanguageTokenIndexes(
        std::int64_t logitsDim, const std::set<std::int64_t> &allLanguageTokens);

    const std::set<std::int64_t> allLanguageTokens;
    const std::int64_t logitsDim;
    const std::int64_t sampleBegin;
    const std::vector<std::vector<std::int64_t>> nonLanguageTokenIndexes;
};
