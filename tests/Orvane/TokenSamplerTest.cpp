#include "Orvane/Core/Text/BeamSearchTokenSampler.h"
#include "Orvane/Core/Text/GreedyTokenSampler.h"
#include "Orvane/Utilities/MLMultiArrayExtensions.h"
#include "Orvane/Utilities/WhisperError.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <vector>

namespace {
constexpr std::int64_t eot = 9;

MLMultiArray logitsOf(const std::vector<float> &values)
{
    MLMultiArray array = MLMultiArrayExtensions::make({1, 1, static_cast<std::int64_t>(values.size())},
                                                      MLMultiArrayDataType::float16);
    for (std::size_t i = 0; i < values.size(); ++i)
        array.data<Float16>()[i] = Float16(values[i]);
    return array;
}

DecodingOptions withTopK(std::int64_t k)
{
    DecodingOptions options;
    options.topK = k;
    return options;
}

// Log-softmax of the half-rounded logits divided by the half-rounded temperature.
std::vector<double> logSoftmax(const std::vector<float> &values, float temperature)
{
    temperature = Float16(temperature).toFloat();
    std::vector<double> scaled;
    for (float v : values)
        scaled.push_back(double(Float16(v).toFloat()) / (temperature == 0 ? 1.0 : temperature));
    double maximum = *std::max_element(scaled.begin(), scaled.end());
    double sum = 0;
    for (double v : scaled)
        sum += std::exp(v - maximum);
    for (double &v : scaled)
        v = v - maximum - std::log(sum);
    return scaled;
}

const std::vector<float> kLogits = {1.0f, 3.5f, 2.0f, -1.0f, 3.0f, 0.5f, 2.5f, 1.5f, 0.0f, -2.0f};
} // namespace

TEST(GreedyTokenSamplerTest, GreedyAndTopOneTakeTheLargestLogit)
{
    const std::vector<double> plain = logSoftmax(kLogits, 0);
    const std::vector<double> tempered = logSoftmax(kLogits, 0.6f);
    struct Case { float temperature; std::int64_t topK; double logProb; };
    for (const Case &c : {Case{0, 5, plain[1]}, Case{0, 0, plain[1]}, Case{0, 1000, plain[1]},
                          Case{0.6f, 1, tempered[1]}}) {
        GreedyTokenSampler sampler(Float16(c.temperature), eot, withTopK(c.topK));
        for (int draw = 0; draw < 20; ++draw) {
            const SamplingResult result = sampler.update({50, 51}, logitsOf(kLogits), {-0.5f, -0.25f});
            ASSERT_EQ(result.tokens, (std::vector<std::int64_t>{50, 51, 1})) << c.temperature << " " << c.topK;
            ASSERT_EQ(result.logProbs.size(), 3u);
            EXPECT_EQ(result.logProbs[0], -0.5f);
            EXPECT_NEAR(result.logProbs[2], c.logProb, 1e-5);
            EXPECT_FALSE(result.completed);
        }
    }
    // Ties go to the first index.
    GreedyTokenSampler greedy(Float16(0.0f), eot, withTopK(5));
    EXPECT_EQ(greedy.update({}, logitsOf({0, 2, 2, 1}), {}).tokens.back(), 1);
}

TEST(GreedyTokenSamplerTest, TopKFrequenciesFollowTheTemperedDistribution)
{
    std::mt19937 engine(1234);
    GreedyTokenSampler sampler(Float16(0.6f), eot, withTopK(5), [&engine] { return std::uint32_t(engine()); });
    const std::vector<double> logProbs = logSoftmax(kLogits, 0.6f);
    const std::vector<std::int64_t> top5 = {1, 4, 6, 2, 7};
    double mass = 0;
    for (std::int64_t t : top5)
        mass += std::exp(logProbs[std::size_t(t)]);

    std::map<std::int64_t, int> counts;
    const MLMultiArray logits = logitsOf(kLogits);
    constexpr int draws = 100000;
    for (int i = 0; i < draws; ++i) {
        const auto [token, logProb] = sampler.sample(logits);
        ASSERT_NEAR(logProb, logProbs[std::size_t(token)], 1e-5) << "not the full distribution's";
        ++counts[token];
    }
    EXPECT_EQ(counts.size(), 5u);
    for (std::int64_t t : top5)
        EXPECT_NEAR(double(counts[t]) / draws, std::exp(logProbs[std::size_t(t)]) / mass, 0.01) << t;
}

// A fallback's draws depend on its window and attempt alone: the same pair
// samples the same tokens in any run, another window or attempt others.
TEST(GreedyTokenSamplerTest, SeededDrawsDependOnTheWindowAndTheAttemptAlone)
{
    const MLMultiArray logits = logitsOf(kLogits);
    const auto tokensOf = [&](std::uint64_t window, std::uint64_t attempt) {
        GreedyTokenSampler sampler(Float16(1.0f), eot, withTopK(5), GreedyTokenSampler::seededRandom(window, attempt));
        std::vector<std::int64_t> tokens;
        for (int i = 0; i < 64; ++i)
            tokens.push_back(sampler.sample(logits).first);
        return tokens;
    };
    const std::vector<std::int64_t> first = tokensOf(480000, 1);
    EXPECT_EQ(tokensOf(480000, 1), first);
    EXPECT_NE(tokensOf(480000, 2), first);
    EXPECT_NE(tokensOf(960000, 1), first);
    EXPECT_NE(tokensOf(480000ull << 32, 1), first); // the high half of the window counts too
}

TEST(GreedyTokenSamplerTest, ADrawOnARunningSumTakesThatPosition)
{
    // Two equal candidates; u = 0.5 puts the threshold exactly on the first running sum.
    GreedyTokenSampler sampler(Float16(1.0f), eot, withTopK(2), [] { return std::uint32_t(0x800000); });
    EXPECT_EQ(sampler.sample(logitsOf({0, 0, 0, 4, 0, 0, 0, 4})).first, 3);
    // Bits above the low 24 are ignored.
    GreedyTokenSampler high(Float16(1.0f), eot, withTopK(2), [] { return std::uint32_t(0xFF000000u); });
    EXPECT_EQ(high.sample(logitsOf({0, 0, 0, 4, 0, 0, 0, 4})).first, 3);
}

TEST(GreedyTokenSamplerTest, EndOfTextAndFinalize)
{
    std::vector<float> logits(12, 0.0f);
    logits[eot] = 8;
    GreedyTokenSampler sampler(Float16(0.0f), eot, withTopK(5));
    EXPECT_TRUE(sampler.update({1}, logitsOf(logits), {0}).completed);

    const SamplingResult closed = sampler.finalize({1, eot}, {-0.1f, -0.2f});
    EXPECT_EQ(closed.tokens, (std::vector<std::int64_t>{1, eot}));
    EXPECT_EQ(closed.logProbs, (std::vector<float>{-0.1f, -0.2f}));
    EXPECT_TRUE(closed.completed);

    const SamplingResult empty = sampler.finalize({}, {});
    EXPECT_EQ(empty.tokens, (std::vector<std::int64_t>{eot}));
    EXPECT_EQ(empty.logProbs, (std::vector<float>{0.0f}));
    EXPECT_TRUE(empty.completed);

    const SamplingResult open = sampler.finalize({4}, {-1});
    EXPECT_EQ(open.tokens, (std::vector<std::int64_t>{4, eot}));
    EXPECT_TRUE(open.completed);
}

TEST(GreedyTokenSamplerTest, RefusesABadTopKAndEndsWhenEverythingIsForbidden)
{
    for (std::int64_t k : {0, -1, 11}) {
        GreedyTokenSampler sampler(Float16(0.4f), eot, withTopK(k));
        try {
            sampler.update({}, logitsOf(kLogits), {});
            ADD_FAILURE() << "topK " << k << " accepted";
        } catch (const WhisperError &error) {
            EXPECT_EQ(error.kind(), WhisperError::Kind::decodingFailed);
            EXPECT_NE(error.message().find("topK " + std::to_string(k)), std::string::npos) << error.message();
        }
    }
    const float inf = std::numeric_limits<float>::infinity();
    for (float temperature : {0.0f, 0.4f}) {
        GreedyTokenSampler sampler(Float16(temperature), eot, withTopK(5));
        const SamplingResult result = sampler.update({3}, logitsOf(std::vector<float>(12, -inf)), {0});
        EXPECT_EQ(result.tokens.back(), eot);
        EXPECT_EQ(result.logProbs.back(), -inf);
        EXPECT_TRUE(result.completed);
    }
}

TEST(BeamSearchTokenSamplerTest, RefusalsAreErrors)
{
    auto messageOf = [](auto &&call) {
        try {
            call();
        } catch (const WhisperError &error) {
            return error.message();
        }
        return std::string("no error");
    };
    EXPECT_EQ(messageOf([] { BeamSearchTokenSampler(0, eot, 1.0f); }), "Invalid beam size 0 or patience 1");
    EXPECT_EQ(messageOf([] { BeamSearchTokenSampler(3, eot, 0.25f); }), "Invalid beam size 3 or patience 0.25");
    BeamSearchTokenSampler sampler(5, eot, 1.5f);
    EXPECT_EQ(sampler.maxCandidates, 7);
    EXPECT_EQ(messageOf([&] { sampler.update({}, logitsOf(kLogits), {}); }),
              "Not implemented: update(tokens:logits:logProbs:)");
    EXPECT_EQ(messageOf([&] { sampler.finalize({}, {}); }), "Not implemented: finalize(tokens:logProbs:)");
}
