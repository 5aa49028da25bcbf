#include "Orvane/Core/Text/LogitsFilters.h"
#include "Orvane/Utilities/MLMultiArrayExtensions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {
// A small vocabulary: text 0..9 (3 is the whitespace), specials 10..17,
// timestamps 18..23.
constexpr std::int64_t V = 24, E = 10, SOT = 11, EN = 12, TRANSCRIBE = 13, PREV = 15, NO_TS = 17, T = 18;
const SpecialTokens kSpecial{E, EN, 16, NO_TS, E, PREV, SOT, T, TRANSCRIBE, 14, 3};
const float inf = std::numeric_limits<float>::infinity();

std::vector<float> textLikely()
{
    std::vector<float> logits(V, 0.0f);
    logits[5] = 5;
    return logits;
}

std::vector<float> endLikely()
{
    std::vector<float> logits(V, 0.0f);
    logits[E] = 5;
    return logits;
}

std::vector<float> timestampsLikely()
{
    std::vector<float> logits(V, 0.0f);
    for (std::int64_t t = T; t < V; ++t)
        logits[std::size_t(t)] = 3;
    return logits;
}

// The best text token and one timestamp exactly as likely: the timestamp
// part's log-sum-exp equals the best text log-probability.
std::vector<float> tie()
{
    std::vector<float> logits(V, -inf);
    logits[5] = 1.5f;
    logits[T + 1] = 1.5f;
    return logits;
}

std::set<std::int64_t> range(std::int64_t from, std::int64_t to, std::set<std::int64_t> more = {})
{
    for (std::int64_t i = from; i < to; ++i)
        more.insert(i);
    return more;
}

struct FilterCase
{
    std::string name;
    std::shared_ptr<LogitsFiltering> filter;
    std::vector<std::int64_t> tokens;
    std::vector<float> logits;
    std::set<std::int64_t> newlyForbidden;
};

std::shared_ptr<LogitsFiltering> rules(std::int64_t sampleBegin, bool multilingual)
{
    return std::make_shared<TimestampRulesFilter>(kSpecial, sampleBegin, std::nullopt, multilingual);
}
} // namespace

TEST(LogitsFiltersTest, ForbidTheTokensOfEachRule)
{
    const std::vector<FilterCase> cases = {
        {"multilingual begin is max(3, 4), nothing sampled", rules(4, true), {SOT, EN, TRANSCRIBE, T}, textLikely(),
         {NO_TS}},
        {"previous-text prompt hides the task token", rules(6, true), {PREV, 5, 6, SOT, EN, TRANSCRIBE},
         textLikely(), {}},
        {"not multilingual, below sampleBegin", rules(4, false), {SOT, EN, TRANSCRIBE}, textLikely(), {}},
        {"one sampled timestamp counts as a pair", rules(3, true), {SOT, EN, TRANSCRIBE, T + 2}, textLikely(),
         range(T, V, {NO_TS})},
        {"text then L: timestamp or end, from L on", rules(3, true), {SOT, EN, TRANSCRIBE, 5, T + 2}, endLikely(),
         range(0, E, {NO_TS, T, T + 1})},
        {"L then L: text or end", rules(3, true), {SOT, EN, TRANSCRIBE, T + 2, T + 2}, textLikely(),
         range(T, V, {NO_TS})},
        {"text only, timestamps unlikely", rules(3, true), {SOT, EN, TRANSCRIBE, 5, 6}, textLikely(), {NO_TS}},
        {"timestamps jointly more likely force a timestamp", rules(3, true), {SOT, EN, TRANSCRIBE, 5},
         timestampsLikely(), range(0, T)},
        {"equal log-sum-exp and best text: no masking", rules(3, true), {SOT, EN, TRANSCRIBE, 5}, tie(), {}},
        {"suppress blank at sampleBegin", std::make_shared<SuppressBlankFilter>(kSpecial, 4),
         {SOT, EN, TRANSCRIBE, T}, textLikely(), {3, E}},
        {"suppress blank one past sampleBegin", std::make_shared<SuppressBlankFilter>(kSpecial, 4),
         {SOT, EN, TRANSCRIBE, T, 5}, textLikely(), {}},
        {"empty suppress list", std::make_shared<SuppressTokensFilter>(std::vector<std::int64_t>{}), {SOT},
         textLikely(), {}},
        {"suppress list", std::make_shared<SuppressTokensFilter>(std::vector<std::int64_t>{7, 2}), {}, textLikely(),
         {2, 7}},
        {"language filter keeps language tokens", std::make_shared<LanguageLogitsFilter>(std::set<std::int64_t>{EN, 14}, V, 0),
         {SOT}, textLikely(), [] {
             std::set<std::int64_t> s = range(0, V);
             s.erase(EN);
             s.erase(14);
             return s;
         }()},
    };
    for (const FilterCase &c : cases) {
        MLMultiArray logits = MLMultiArrayExtensions::make({1, 1, V}, MLMultiArrayDataType::float16);
        for (std::int64_t i = 0; i < V; ++i)
            logits.data<Float16>()[i] = Float16(c.logits[std::size_t(i)]);
        const MLMultiArray out = c.filter->filterLogits(logits, c.tokens);
        EXPECT_EQ(out.dataPointer(), logits.dataPointer()) << c.name;
        std::set<std::int64_t> forbidden;
        for (std::int64_t i = 0; i < V; ++i) {
            const float before = Float16(c.logits[std::size_t(i)]).toFloat();
            const float after = out.data<Float16>()[i].toFloat();
            if (after != before) {
                EXPECT_EQ(after, -inf) << c.name << ": token " << i << " raised";
                forbidden.insert(i);
            }
        }
        EXPECT_EQ(forbidden, c.newlyForbidden) << c.name;
    }
}

TEST(LogitsFiltersTest, ProbabilityRuleIsStrictAndHalfPrecise)
{
    std::vector<float> values = tie();
    MLMultiArray logits = MLMultiArrayExtensions::make({1, 1, V}, MLMultiArrayDataType::float16);
    for (std::int64_t i = 0; i < V; ++i)
        logits.data<Float16>()[i] = Float16(values[std::size_t(i)]);
    EXPECT_FALSE(TimestampRulesFilter::sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(logits, T));
    // A second timestamp as likely doubles the timestamp mass.
    logits.data<Float16>()[T + 3] = Float16(1.5f);
    EXPECT_TRUE(TimestampRulesFilter::sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(logits, T));
    // Everything forbidden: not-a-number compares false.
    for (std::int64_t i = 0; i < V; ++i)
        logits.data<Float16>()[i] = Float16(-inf);
    EXPECT_FALSE(TimestampRulesFilter::sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(logits, T));
}

TEST(LogitsFiltersTest, LanguageIndexesAreTheRestAscending)
{
    constexpr std::int64_t vocabulary = 51865;
    std::set<std::int64_t> languages;
    for (std::int64_t id = 50259; id < 50259 + 99; ++id)
        languages.insert(id);
    const auto indexes = LanguageLogitsFilter::getNonLanguageTokenIndexes(vocabulary, languages);
    ASSERT_EQ(indexes.size(), std::size_t(vocabulary - 99));
    for (std::size_t i = 1; i < indexes.size(); ++i)
        ASSERT_LT(indexes[i - 1][2], indexes[i][2]);
    EXPECT_EQ(indexes.front(), (std::vector<std::int64_t>{0, 0, 0}));
    EXPECT_EQ(indexes[50259][2], 50259 + 99);
    EXPECT_EQ(indexes.back()[2], vocabulary - 1);
}
