#include "Audio/AudioEchoCancellation.h"

#include "Platform/AudioDecodeError.h"
#include "Platform/Console.h"
#include "Platform/FirstChannelDecoder.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <new>
#include <optional>

namespace {

using Analysis = AudioEchoCancellation::SimilarityAnalysis;
using Classification = Analysis::Classification;
using Error = AudioEchoCancellation::Error;

// Every constant compared with an RMS value is single precision.
constexpr float silenceFloor = 0.0005f;
constexpr float minimumThreshold = 0.01f;
constexpr float thresholdDeviations = 0.3f;
constexpr float releaseShare = 0.5f;
constexpr std::size_t holdWindows = 3;
constexpr float micFloorShare = 0.5f;
constexpr float micFloorMinimum = 0.005f;
constexpr double windowSeconds = 0.4;

struct Track
{
    double sampleRate = 0;
    FloatSamples samples;
};

std::string fileName(const std::filesystem::path &path)
{
    return path.filename().string();
}

Track loadAudioBuffer(const std::filesystem::path &url)
{
    std::optional<FirstChannelDecoder> decoder;
    try {
        decoder.emplace(url);
    } catch (const AudioDecodeError &) {
        throw Error::audioFileLoadFailed("Could not open file: " + fileName(url));
    }
    try {
        return Track{decoder->sampleRate(), decoder->decodeAll()};
    } catch (const std::bad_alloc &) {
        throw Error::audioFileLoadFailed("Could not create buffer for: " + fileName(url));
    } catch (const AudioDecodeError &error) {
        throw Error::audioFileLoadFailed(std::string("Could not read file: ") + error.what());
    }
}

// A rate as a floating-point number with at least one decimal ("48000.0").
std::string decimalText(double value)
{
    char text[64];
    const auto written = std::to_chars(text, text + sizeof text, value);
    std::string result(text, written.ptr);
    if (result.find_first_of(".eEn") == std::string::npos)
        result += ".0";
    return result;
}

std::string formatted(const char *format, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Sum of the squares of `count` samples, in single precision over eight
// independent lanes so the compiler can keep them in vector registers.
float sumOfSquares(const float *samples, std::size_t count)
{
    float lanes[8] = {};
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8)
        for (std::size_t lane = 0; lane < 8; ++lane)
            lanes[lane] += samples[i + lane] * samples[i + lane];
    float sum = 0;
    for (float lane : lanes)
        sum += lane;
    for (; i < count; ++i)
        sum += samples[i] * samples[i];
    return sum;
}

// The RMS of every window of `length` samples starting at 0, hop, 2 hop, ...
// When the window is a whole number of hops (as at every common rate), each
// sample is squared once: windows add up the sums of their hop-long blocks.
std::vector<float> windowLevels(const float *samples, std::size_t windows, std::size_t length, std::size_t hop)
{
    std::vector<float> levels(windows);
    if (length % hop != 0) {
        for (std::size_t w = 0; w < windows; ++w)
            levels[w] = std::sqrt(sumOfSquares(samples + w * hop, length) / float(length));
        return levels;
    }
    const std::size_t perWindow = length / hop;
    std::vector<float> blocks(windows - 1 + perWindow);
    for (std::size_t b = 0; b < blocks.size(); ++b)
        blocks[b] = sumOfSquares(samples + b * hop, hop);
    for (std::size_t w = 0; w < windows; ++w) {
        float sum = 0;
        for (std::size_t b = 0; b < perWindow; ++b)
            sum += blocks[w + b];
        levels[w] = std::sqrt(sum / float(length));
    }
    return levels;
}

double coverage(const std::vector<Analysis::Region> &regions, double totalDuration)
{
    if (!(totalDuration > 0))
        return 0;
    double covered = 0;
    for (const auto &region : regions)
        covered += region.end - region.start;
    return covered / totalDuration * 100;
}

} // namespace

AudioEchoCancellation::Error::Error(Kind kind, std::string reason, const std::string &description)
    : std::runtime_error(description), m_kind(kind), m_reason(std::move(reason))
{
}

AudioEchoCancellation::Error AudioEchoCancellation::Error::audioFileLoadFailed(const std::string &reason)
{
    return Error(Kind::audioFileLoadFailed, reason, "Audio file load failed: " + reason);
}

AudioEchoCancellation::Error AudioEchoCancellation::Error::formatMismatch(const std::string &reason)
{
    return Error(Kind::formatMismatch, reason, "Format mismatch: " + reason);
}

AudioEchoCancellation::Error AudioEchoCancellation::Error::processingFailed(const std::string &reason)
{
    return Error(Kind::processingFailed, reason, "Processing failed: " + reason);
}

AudioEchoCancellation::Error AudioEchoCancellation::Error::insufficientData()
{
    return Error(Kind::insufficientData, {}, "Insufficient audio data for echo cancellation");
}

Analysis AudioEchoCancellation::analyzeSimilarityOnly(const std::filesystem::path &micAudioURL,
                                                      const std::filesystem::path &systemAudioURL)
{
    const auto started = std::chrono::steady_clock::now();
    Console::print("AudioEchoCancellation: Starting similarity analysis (no DSP)");
    Console::print("AudioEchoCancellation: Mic file: " + fileName(micAudioURL));
    Console::print("AudioEchoCancellation: System file: " + fileName(systemAudioURL));

    const Track mic = loadAudioBuffer(micAudioURL);
    const Track system = loadAudioBuffer(systemAudioURL);
    if (mic.sampleRate != system.sampleRate)
        throw Error::formatMismatch("Sample rate mismatch: mic=" + decimalText(mic.sampleRate) +
                                    ", system=" + decimalText(system.sampleRate));

    const double rate = mic.sampleRate;
    const std::size_t count = std::min(mic.samples.size(), system.samples.size());
    if (double(count) <= std::floor(rate * 0.5))
        throw Error::insufficientData();
    Console::print("AudioEchoCancellation: Samples: " + std::to_string(count) +
                   ", Duration: " + formatted("%.1f", double(count) / rate) + "s");

    const Analysis analysis = analyzeSimilarity(mic.samples, system.samples, count, rate);

    const double duplicateCoverage = coverage(analysis.duplicateRegions, analysis.totalDuration);
    const double micOnlyCoverage = coverage(analysis.micOnlyRegions, analysis.totalDuration);
    const double elapsed =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    Console::print("AudioEchoCancellation: Duplicate coverage: " + formatted("%.0f", duplicateCoverage) + "%");
    Console::print("AudioEchoCancellation: Mic-only coverage: " + formatted("%.0f", micOnlyCoverage) + "%");
    Console::print("AudioEchoCancellation: Regions: " + std::to_string(analysis.duplicateRegions.size()) +
                   " duplicate, " + std::to_string(analysis.micOnlyRegions.size()) + " mic-only");
    Console::print("AudioEchoCancellation: Analysis complete in " + formatted("%.0f", elapsed) + " ms");
    return analysis;
}

Analysis AudioEchoCancellation::analyzeSimilarity(std::span<const float> mic, std::span<const float> system,
                                                  std::size_t sampleCount, double sampleRate)
{
    const std::size_t n = std::min({sampleCount, mic.size(), system.size()});
    const auto windowLength = std::max<std::size_t>(std::size_t(sampleRate * 0.4), 1024);
    const auto hop = std::max<std::size_t>(std::size_t(sampleRate * 0.1), 256);
    const double totalDuration = double(n) / sampleRate;

    if (n < windowLength) {
        Analysis analysis;
        analysis.totalDuration = totalDuration;
        analysis.windows.push_back({0, totalDuration, 0, 0, Classification::mixed});
        return analysis;
    }

    // A window starting at s is made only when s + W <= n.
    const std::size_t count = (n - windowLength) / hop + 1;
    const std::vector<float> micLevels = windowLevels(mic.data(), count, windowLength, hop);
    const std::vector<float> systemLevels = windowLevels(system.data(), count, windowLength, hop);
    std::vector<Analysis::Window> windows;
    windows.reserve(count);
    for (std::size_t w = 0; w < count; ++w)
        windows.push_back({double(w * hop) / sampleRate, windowSeconds, micLevels[w], systemLevels[w],
                           Classification::mixed});
    return classifyWindows(std::move(windows), totalDuration);
}

Analysis AudioEchoCancellation::classifyWindows(std::vector<Analysis::Window> windows, double totalDuration)
{
    std::vector<float> micLevels;
    micLevels.reserve(windows.size());
    for (const auto &window : windows)
        micLevels.push_back(window.micRMS);
    const float micFloor = std::max(speechThreshold(micLevels) * micFloorShare, micFloorMinimum);
    const std::vector<bool> systemActive = detectSystemVoiceActivity(windows);

    for (std::size_t i = 0; i < windows.size(); ++i) {
        if (systemActive[i])
            windows[i].classification = Classification::duplicate;
        else if (windows[i].micRMS > micFloor)
            windows[i].classification = Classification::micOnly;
        else
            windows[i].classification = Classification::mixed;
    }

    Analysis analysis;
    analysis.totalDuration = totalDuration;
    analysis.duplicateRegions = mergeRegions(windows, Classification::duplicate);
    analysis.micOnlyRegions = mergeRegions(windows, Classification::micOnly);
    analysis.windows = std::move(windows);
    return analysis;
}

float AudioEchoCancellation::speechThreshold(std::span<const float> rmsValues)
{
    float sum = 0;
    std::size_t kept = 0;
    for (float value : rmsValues)
        if (value > silenceFloor) {
            sum += value;
            ++kept;
        }
    if (kept == 0)
        return minimumThreshold;
    const float mean = sum / float(kept);
    float squares = 0;
    for (float value : rmsValues)
        if (value > silenceFloor)
            squares += (value - mean) * (value - mean);
    const float deviation = std::sqrt(squares / float(kept));
    return std::max(mean + thresholdDeviations * deviation, minimumThreshold);
}

std::vector<bool> AudioEchoCancellation::detectSystemVoiceActivity(const std::vector<Analysis::Window> &windows)
{
    std::vector<float> levels;
    levels.reserve(windows.size());
    for (const auto &window : windows)
        levels.push_back(window.systemRMS);
    const float threshold = speechThreshold(levels);
    const float release = threshold * releaseShare;

    std::vector<bool> active(windows.size(), false);
    bool speaking = false;
    std::size_t onset = 0;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const float level = windows[i].systemRMS;
        if (!speaking) {
            if (level > threshold) {
                speaking = true;
                onset = i;
            }
        } else if (level < release && i - onset >= holdWindows) {
            speaking = false;
        }
        active[i] = speaking;
    }
    return active;
}

std::vector<Analysis::Region> AudioEchoCancellation::mergeRegions(const std::vector<Analysis::Window> &windows,
                                                                  Classification matching)
{
    std::vector<Analysis::Region> regions;
    bool inRun = false;
    for (const auto &window : windows) {
        if (window.classification != matching) {
            inRun = false;
            continue;
        }
        if (inRun)
            regions.back().end = window.startTime + window.duration;
        else
            regions.push_back({window.startTime, window.startTime + window.duration});
        inRun = true;
    }
    return regions;
}
