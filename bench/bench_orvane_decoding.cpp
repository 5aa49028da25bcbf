// Per-step cost of the timestamp rules with sampling at the real vocabulary
// width, and the word timing of a full window. Targets: at most 300 µs per
// step; at most 15 ms per window.
#include "Orvane/Core/Text/GreedyTokenSampler.h"
#include "Orvane/Core/Text/LogitsFilters.h"
#include "Orvane/Core/Text/SegmentSeeker.h"
#include "Orvane/Utilities/MLMultiArrayExtensions.h"
#include "Support/WordPerTokenTokenizer.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

namespace {
constexpr std::int64_t kVocabulary = 51865;
// The multilingual layout: end-of-text 50257, timestamps from 50364.
const SpecialTokens kSpecial{50257, 50259, 50362, 50363, 50257, 50361, 50258, 50364, 50359, 50358, 220};

MLMultiArray randomLogits(std::uint32_t seed)
{
    MLMultiArray logits = MLMultiArrayExtensions::make({1, 1, kVocabulary}, MLMultiArrayDataType::float16);
    std::mt19937 engine(seed);
    std::normal_distribution<float> normal(0.0f, 3.0f);
    for (std::int64_t i = 0; i < kVocabulary; ++i)
        logits.data<Float16>()[i] = Float16(normal(engine));
    return logits;
}

void runStep(benchmark::State &state, float temperature)
{
    const MLMultiArray source = randomLogits(7);
    MLMultiArray logits = MLMultiArrayExtensions::make({1, 1, kVocabulary}, MLMultiArrayDataType::float16);
    const TimestampRulesFilter filter(kSpecial, 4, std::nullopt, true);
    DecodingOptions options;
    options.topK = 5;
    GreedyTokenSampler sampler(Float16(temperature), kSpecial.endToken, options);
    // A window in progress: the prompt, a closed segment and some text.
    const std::vector<std::int64_t> tokens = {50258, 50259, 50359, 50364, 400, 500, 50400, 50400, 600, 700};
    for (auto _ : state) {
        std::memcpy(logits.dataPointer(), source.dataPointer(), std::size_t(kVocabulary) * sizeof(Float16));
        filter.filterLogits(logits, tokens);
        benchmark::DoNotOptimize(sampler.sample(logits));
    }
}

void BM_TimestampRulesGreedy(benchmark::State &state) { runStep(state, 0.0f); }
void BM_TimestampRulesTopK(benchmark::State &state) { runStep(state, 0.4f); }

void BM_WordTimingWindow(benchmark::State &state)
{
    constexpr std::int64_t tokens = 224, frames = 1500;
    TranscriptionSegment segment;
    segment.start = 0;
    segment.end = 30;
    for (std::int64_t i = 0; i < tokens; ++i) {
        segment.tokens.push_back(1000 + i);
        segment.tokenLogProbs.push_back({{1000 + i, -0.2f}});
    }
    MLMultiArray weights = MLMultiArrayExtensions::make({tokens, frames}, MLMultiArrayDataType::float16);
    std::mt19937 engine(3);
    std::uniform_real_distribution<float> noise(0.0f, 0.1f);
    for (std::int64_t r = 0; r < tokens; ++r)
        for (std::int64_t f = 0; f < frames; ++f)
            weights.data<Float16>()[r * frames + f] =
                Float16(noise(engine) + (f * tokens / frames == r ? 1.0f : 0.0f));
    const SegmentSeeker seeker;
    const WordPerTokenTokenizer tokenizer(kSpecial);
    const std::vector<TranscriptionSegment> segments{segment};
    for (auto _ : state)
        benchmark::DoNotOptimize(seeker.addWordTimestamps(segments, weights, tokenizer, 0, "\"'([{-", "\"'.,!?:)]}", 0));
}
} // namespace

BENCHMARK(BM_TimestampRulesGreedy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TimestampRulesTopK)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WordTimingWindow)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
