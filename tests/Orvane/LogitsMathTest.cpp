#include "Orvane/Utilities/LogitsMath.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {
constexpr float inf = std::numeric_limits<float>::infinity();
const float notANumber = std::numeric_limits<float>::quiet_NaN();

// Same bits, or both not a number.
bool same(float a, float b)
{
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b) || (std::isnan(a) && std::isnan(b));
}

// Every term and the running sum against the plain loop with std::exp.
void expectSameExponentials(const std::vector<float> &values, float shift)
{
    std::vector<float> terms(values.size());
    const float sum = LogitsMath::sumOfExponentials(values.data(), values.size(), shift, terms.data());
    float expected = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const float term = std::exp(values[i] - shift);
        expected += term;
        ASSERT_TRUE(same(term, terms[i])) << "exp(" << values[i] - shift << ") gave " << terms[i] << ", not " << term;
    }
    EXPECT_TRUE(same(expected, sum)) << sum << " against " << expected;
    EXPECT_TRUE(same(sum, LogitsMath::sumOfExponentials(values.data(), values.size(), shift)));
}

std::vector<float> floatsBetween(float from, float to)
{
    std::vector<float> values;
    for (float x = from; x < to; x = std::nextafter(x, inf))
        values.push_back(x);
    return values;
}
} // namespace

TEST(LogitsMathTest, ExponentialsAreTheLibrarysOwn)
{
    // Bit patterns across the whole float range, with every kind of special value.
    std::vector<float> spread;
    for (std::uint64_t bits = 0; bits < (1ull << 32); bits += 4093)
        spread.push_back(std::bit_cast<float>(std::uint32_t(bits)));
    for (float special : {0.0f, -0.0f, inf, -inf, notANumber, 1e-45f, -1e-45f})
        spread.push_back(special);
    expectSameExponentials(spread, 0.0f);
    // Every value near the ends, where the library takes its special paths.
    expectSameExponentials(floatsBetween(-104.5f, -87.5f), 0.0f);
    expectSameExponentials(floatsBetween(87.5f, 89.0f), 0.0f);
    // Logits against their maximum, with forbidden ones, in a length that leaves a tail.
    std::mt19937 engine(5);
    std::normal_distribution<float> normal(0.0f, 3.0f);
    std::vector<float> logits(51865);
    for (float &v : logits)
        v = engine() % 5 ? normal(engine) : -inf;
    expectSameExponentials(logits, *std::max_element(logits.begin(), logits.end()));
    std::vector<float> forbidden(13, -inf);
    expectSameExponentials(forbidden, -inf); // all not a number
}

TEST(LogitsMathTest, WideningIsExactForEveryHalf)
{
    std::vector<Float16> halves;
    for (std::uint32_t bits = 0; bits < 65536; ++bits)
        halves.push_back(Float16::fromBits(std::uint16_t(bits)));
    std::vector<float> widened(halves.size());
    LogitsMath::widen(halves.data(), widened.data(), halves.size());
    for (std::size_t i = 0; i < halves.size(); ++i)
        ASSERT_TRUE(same(halves[i].toFloat(), widened[i])) << "half bits " << i;
}

TEST(LogitsMathTest, LargestAndGreatestAnswerLikeThePlainLoops)
{
    const std::vector<std::vector<float>> cases = {
        {},
        {-inf},
        {-inf, -inf, -inf, -inf, -inf, -inf, -inf, -inf, -inf},
        {1, 3, 3, 2, 0, 0, 0, 0, 0, 0, 3}, // ties keep the first
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}, // the largest in the tail
        {-0.0f, 0.0f, -1, -2, -3, -4, -5, -6, -7, 0.0f},         // zeros of both signs
        {-1, -1, -1, -1, -1, -1, -1, -1, -0.0f, 0.0f},
        {1, notANumber, 5, 2, 3, 4, 5, 6, 7, 8},   // a not-a-number among them
        {notANumber, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
        {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, notANumber},
    };
    for (const std::vector<float> &values : cases) {
        const auto expectedIndex = std::size_t(std::max_element(values.begin(), values.end()) - values.begin());
        EXPECT_EQ(expectedIndex, LogitsMath::largest(values.data(), values.size())) << ::testing::PrintToString(values);
        float expected = -inf;
        for (float v : values)
            expected = std::max(expected, v);
        EXPECT_TRUE(same(expected, LogitsMath::greatest(values.data(), values.size())))
            << ::testing::PrintToString(values);
    }
}

TEST(LogitsMathTest, DivisionMatchesThePlainLoop)
{
    std::vector<float> values = {1, -2.5f, 3e-40f, inf, -inf, notANumber, 0.0f, -0.0f, 7, 1e30f, -1e-30f};
    std::vector<float> expected = values;
    for (float &v : expected)
        v /= 0.4f;
    LogitsMath::divide(values.data(), values.size(), 0.4f);
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_TRUE(same(expected[i], values[i])) << i;
}

TEST(LogitsMathTest, FirstNotBelowStopsAtTheFirstValueThatCouldEnter)
{
    std::vector<float> values(21, 0.5f);
    values[3] = 0.9f;
    values[12] = notANumber;
    values[19] = 0.7f;
    const struct
    {
        std::size_t from;
        float floor;
        std::size_t expected;
    } cases[] = {
        {0, 0.6f, 3}, {4, 0.6f, 12}, {13, 0.6f, 19}, {13, 0.8f, 21}, {20, 0.6f, 21},
        {0, 0.5f, 0}, {5, notANumber, 5}, {21, 0.1f, 21},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.expected, LogitsMath::firstNotBelow(values.data(), c.from, values.size(), c.floor))
            << "from " << c.from << " floor " << c.floor;
}
