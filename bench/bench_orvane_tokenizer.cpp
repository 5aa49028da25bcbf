// The speech tokenizer on the real-width fixture vocabulary (51,865 ids,
// about 50,000 merges): loading "tokenizer.json", encoding and decoding mixed
// multilingual text, and grouping a 224-token window into words.
// Targets: load within 300 ms; encode at least 2 MB/s; decode at least 10
// million tokens/s; split within 1 ms.
#include "Orvane/Core/Text/BPETokenizer.h"
#include "Orvane/Core/Text/WhisperTokenizerWrapper.h"
#include "Support/OrvaneFixture/FixtureTokenizer.h"
#include "Orvane/Utilities/ModelHubClient.h"

#include <benchmark/benchmark.h>

#include <filesystem>

namespace {

std::filesystem::path fixtureFolder()
{
    std::filesystem::create_directories(LUMORA_BENCH_FIXTURE_DIR);
    return FixtureTokenizer::cached(LUMORA_BENCH_FIXTURE_DIR, FixtureTokenizerSize::realWidth);
}

std::shared_ptr<BPETokenizer> loadTokenizer()
{
    const ModelHubClient client;
    const std::filesystem::path folder = fixtureFolder();
    return BPETokenizer::create(*client.readTokenizerConfig(folder), client.readTokenizerData(folder));
}

// About a megabyte of the corpus the vocabulary was not learned from (a later stretch of it).
const std::string &mixedText()
{
    static const std::string text = [] {
        std::string joined;
        const std::vector<std::string> sentences = FixtureTokenizer::corpus(70000);
        for (std::size_t i = 60000; i < sentences.size() && joined.size() < (1u << 20); ++i)
            joined += sentences[i] + " ";
        return joined;
    }();
    return text;
}

void BM_LoadTokenizerFile(benchmark::State &state)
{
    fixtureFolder();
    for (auto _ : state)
        benchmark::DoNotOptimize(loadTokenizer());
}
BENCHMARK(BM_LoadTokenizerFile)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_EncodeMixedText(benchmark::State &state)
{
    const auto tokenizer = loadTokenizer();
    const std::string &text = mixedText();
    for (auto _ : state)
        benchmark::DoNotOptimize(tokenizer->encode(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_EncodeMixedText)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeMixedText(benchmark::State &state)
{
    const auto tokenizer = loadTokenizer();
    const std::vector<std::int64_t> ids = tokenizer->encode(mixedText());
    for (auto _ : state)
        benchmark::DoNotOptimize(tokenizer->decode(ids));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(ids.size()));
    state.counters["tokens"] = static_cast<double>(ids.size());
}
BENCHMARK(BM_DecodeMixedText)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SplitWindowIntoWords(benchmark::State &state)
{
    const WhisperTokenizerWrapper tokenizer(loadTokenizer(), std::nullopt);
    std::vector<std::int64_t> window{tokenizer.specialTokens().startOfTranscriptToken, tokenizer.specialTokens().englishToken,
                                     tokenizer.specialTokens().transcribeToken, tokenizer.specialTokens().timeTokenBegin};
    const std::vector<std::int64_t> speech = tokenizer.encode(
        " So the meeting went well today and we talked about the recording, the transcript and the model. "
        "We'll look at the audio window again tomorrow because people don't know how long the encoder takes.");
    for (std::size_t i = 0; window.size() < 223; ++i)
        window.push_back(speech[i % speech.size()]);
    window.push_back(tokenizer.specialTokens().endToken);
    for (auto _ : state)
        benchmark::DoNotOptimize(tokenizer.splitToWordTokens(window));
    state.counters["tokens"] = static_cast<double>(window.size());
}
BENCHMARK(BM_SplitWindowIntoWords)->Unit(benchmark::kMicrosecond)->UseRealTime();

}

BENCHMARK_MAIN();
