// A one-hour meeting of two tracks, each silent 80% of the time (the two
// speakers take turns, so the meeting as a whole is mostly speech), through
// the engine with base-sized random-weight models: log-mel, encoder, and a
// decoder that costs what a real one's steps cost and is pulled to a script
// (a silent window says nothing, a spoken one 100 text tokens). Reported per
// rule for windows without text: the real-time factor (seconds of work per
// second of audio, both tracks), the decoding attempts per window and the
// peak resident memory.
// - "passes": the current rule: the compression ratio of no text passes the
//   test, so a silent window is decoded once;
// - "falls back": the former rule (the ratio of no text was infinite),
//   restored here by a decoder that asks for a fallback in that case, so a
//   silent window was decoded at all six temperatures.
#include "OrvaneBenchModels.h"
#include "Support/ProcessMemory.h"

#include "Orvane/Core/Orvane.h"
#include "Orvane/Core/TextDecoder.h"
#include "Platform/Core/ProcessSettings.h"
#include "Support/OrvaneFixture/FixtureTokenizer.h"
#include "Support/OrvaneFixture/OrvaneFixture.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>

namespace {

constexpr int kTrackSeconds = 3600;
constexpr int kWindows = kTrackSeconds / 30;

using OrvaneBenchModels::baseSize;
using OrvaneBenchModels::script;

std::filesystem::path modelFolder()
{
    const std::filesystem::path folder = std::filesystem::path(LUMORA_BENCH_FIXTURE_DIR) / "silent-meeting";
    if (!std::filesystem::exists(folder / "tokenizer_config.json")) {
        const OrvaneFixtureSize size = baseSize();
        OrvaneFixture::writeMelSpectrogram(folder / "MelSpectrogram.mlmodelc", size);
        OrvaneFixture::writeAudioEncoder(folder / "AudioEncoder.mlmodelc", size);
        OrvaneFixture::writeRandomWeightTextDecoder(folder / "TextDecoder.mlmodelc", size, {script(0, false), script(100)});
        OrvaneFixture::writeTextDecoderContextPrefill(folder / "TextDecoderContextPrefill.mlmodelc", size);
        FixtureTokenizer::write(folder, FixtureTokenizerSize::realWidth);
    }
    return folder;
}

// The text decoder, counting its attempts (a window decoded six times counts
// six). With `formerRule`, a window without text asks for a fallback as it
// did when the compression ratio of no text was infinite.
class CountingDecoder : public TextDecoder
{
public:
    explicit CountingDecoder(bool formerRule) : m_formerRule(formerRule) {}

    DecodingResult decodeText(const AudioEncoderOutputType &encoderOutput, DecodingInputsType &decoderInputs, TokenSampling &sampler,
                              const DecodingOptions &options, const TranscriptionCallback &callback) override
    {
        ++attempts;
        DecodingResult result = TextDecoder::decodeText(encoderOutput, decoderInputs, sampler, options, callback);
        const std::int64_t specialBegin = tokenizer()->specialTokens().specialTokenBegin;
        const bool hasText = std::any_of(result.tokens.begin(), result.tokens.end(), [&](std::int64_t t) { return t < specialBegin; });
        if (m_formerRule && !hasText && options.compressionRatioThreshold && !(result.fallback && result.fallback->needsFallback))
            result.fallback = DecodingFallback{true, "compressionRatioThreshold"};
        return result;
    }

    std::atomic<int> attempts = 0;

private:
    const bool m_formerRule;
};

// A track of one hour: peak 0.75 (speech) in its speaker's windows, silence
// elsewhere; `first` is the first spoken window, every fifth one speaks.
std::vector<float> track(int first)
{
    std::vector<float> samples(std::size_t(kTrackSeconds) * 16000, 0.0f);
    for (int window = first; window < kWindows; window += 5)
        samples[std::size_t(window) * 480'000 + 100] = 0.75f;
    return samples;
}

// The argument: 0 for the current rule, 1 for the former one.
void BM_OneHourTwoTrackMeeting(benchmark::State &state)
{
    ProcessSettings::configureHeap();
    const bool former = state.range(0) == 1;
    state.SetLabel(former ? "falls back" : "passes");
    OrvaneConfig config;
    const std::filesystem::path folder = modelFolder();
    config.modelFolder = ModelFolder::open(folder);
    config.logLevel = Logging::LogLevel::error;
    const auto decoder = std::make_shared<CountingDecoder>(former);
    config.textDecoder = decoder;
    const auto orvane = Orvane::create(config);
    const std::vector<float> mine = track(0), theirs = track(2);

    // A silent and a spoken window first, so that neither rule's figures
    // carry the models' first runs.
    orvane->transcribe(std::vector<float>(mine.begin(), mine.begin() + 2 * 480'000), std::nullopt, nullptr, nullptr);
    decoder->attempts = 0;

    double seconds = 0;
    ProcessMemory::resetPeakResident();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (const std::vector<float> *samples : {&mine, &theirs})
            orvane->transcribe(*samples, std::nullopt, nullptr, nullptr);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double iterations = double(state.iterations());
    state.counters["real_time_factor"] = seconds / iterations / (2.0 * kTrackSeconds);
    // Each track has kWindows windows, a fifth of them spoken.
    state.counters["attempts_per_window"] = decoder->attempts / iterations / (2.0 * kWindows);
    state.counters["peak_resident_MiB"] = ProcessMemory::statusKiB("VmHWM") / 1024.0;
}
BENCHMARK(BM_OneHourTwoTrackMeeting)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
