#include "Audio/AudioEchoCancellation.h"

#include "Platform/Core/Console.h"
#include "Platform/Media/AudioDecodeError.h"
#include "Platform/Media/FirstChannelDecoder.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <new>
#include <optional>
#include <stop_token>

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

std::string fileName(const std::filesystem::path &path)
{
    return path.filename().string();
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

// The RMS of every window of `length` samples starting at 0, hop, 2 hop, ...,
// measured as the samples arrive in pieces of any size, so that a track never
// needs to be in memory whole. When the window is a whole number of hops (as at
// every common rate), each sample is squared once: windows add up the sums of
// their hop-long blocks. Otherwise each window is summed on its own, from the
// samples kept until their last window is measured. Either way the sums are
// those of the samples taken as one run.
class LevelMeter
{
public:
    LevelMeter(std::size_t length, std::size_t hop) : m_length(length), m_hop(hop), m_blocks(length % hop == 0) {}

    void add(std::span<const float> samples)
    {
        m_count += samples.size();
        const std::size_t unit = m_blocks ? m_hop : m_length;
        std::size_t at = 0;
        // Whole units straight from the piece while nothing is held back.
        if (m_blocks) {
            for (; m_held.empty() && at + unit <= samples.size(); at += unit)
                m_sums.push_back(sumOfSquares(samples.data() + at, unit));
        }
        m_held.insert(m_held.end(), samples.begin() + std::ptrdiff_t(at), samples.end());
        std::size_t used = 0;
        while (m_held.size() - used >= unit) {
            m_sums.push_back(sumOfSquares(m_held.data() + used, unit));
            used += m_hop; // a block is a hop long; the next window starts a hop on
        }
        m_held.erase(m_held.begin(), m_held.begin() + std::ptrdiff_t(used));
    }

    std::size_t sampleCount() const { return m_count; }

    // The first `windows` levels; the track holds them all.
    std::vector<float> levels(std::size_t windows) const
    {
        std::vector<float> levels(windows);
        if (!m_blocks) {
            for (std::size_t w = 0; w < windows; ++w)
                levels[w] = std::sqrt(m_sums[w] / float(m_length));
            return levels;
        }
        const std::size_t perWindow = m_length / m_hop;
        for (std::size_t w = 0; w < windows; ++w) {
            float sum = 0;
            for (std::size_t b = 0; b < perWindow; ++b)
                sum += m_sums[w + b];
            levels[w] = std::sqrt(sum / float(m_length));
        }
        return levels;
    }

private:
    const std::size_t m_length;
    const std::size_t m_hop;
    const bool m_blocks; // sums of hop-long blocks, else of whole windows
    std::size_t m_count = 0;
    std::vector<float> m_sums;
    std::vector<float> m_held; // samples not yet in a sum
};

std::size_t windowLength(double sampleRate)
{
    return std::max<std::size_t>(std::size_t(sampleRate * 0.4), 1024);
}

std::size_t windowHop(double sampleRate)
{
    return std::max<std::size_t>(std::size_t(sampleRate * 0.1), 256);
}

// A track's rate and levels, decoded a frame at a time.
struct MeasuredTrack
{
    double sampleRate = 0;
    std::optional<LevelMeter> meter;
};

// The cause a decoder's failure names, its own or that of a read it carries:
// a decoder's failure always names one (CausedError).
FailureCause causeOfDecoderFailure(const AudioDecodeError &error)
{
    return knownCauseOf(error).value_or(error.failureCause());
}

MeasuredTrack measure(const std::filesystem::path &url, std::stop_token stop)
{
    std::optional<FirstChannelDecoder> decoder;
    try {
        decoder.emplace(url);
    } catch (const AudioDecodeError &error) {
        std::throw_with_nested(Error::audioFileLoadFailed("Could not open file: " + fileName(url), url, causeOfDecoderFailure(error)));
    }
    MeasuredTrack track;
    track.sampleRate = decoder->sampleRate();
    track.meter.emplace(windowLength(track.sampleRate), windowHop(track.sampleRate));
    try {
        decoder->decodeInPieces([&track](std::span<const float> piece) { track.meter->add(piece); }, stop);
    } catch (const std::bad_alloc &) {
        std::throw_with_nested(
            Error::audioFileLoadFailed("Could not create buffer for: " + fileName(url), url, FailureCause::memory));
    } catch (const AudioDecodeError &error) {
        std::throw_with_nested(
            Error::audioFileLoadFailed(std::string("Could not read file: ") + error.what(), url, causeOfDecoderFailure(error)));
    }
    return track;
}

// The windows over the first `sampleCount` samples of both tracks, classified.
Analysis analyzeLevels(const LevelMeter &mic, const LevelMeter &system, std::size_t sampleCount, double sampleRate)
{
    const std::size_t length = windowLength(sampleRate);
    const std::size_t hop = windowHop(sampleRate);
    const double totalDuration = double(sampleCount) / sampleRate;
    if (sampleCount < length) {
        Analysis analysis;
        analysis.totalDuration = totalDuration;
        analysis.windows.push_back({0, totalDuration, 0, 0, Classification::mixed});
        return analysis;
    }
    // A window starting at s is made only when s + W <= n.
    const std::size_t count = (sampleCount - length) / hop + 1;
    const std::vector<float> micLevels = mic.levels(count);
    const std::vector<float> systemLevels = system.levels(count);
    std::vector<Analysis::Window> windows;
    windows.reserve(count);
    for (std::size_t w = 0; w < count; ++w)
        windows.push_back({double(w * hop) / sampleRate, windowSeconds, micLevels[w], systemLevels[w],
                           Classification::mixed});
    return AudioEchoCancellation::classifyWindows(std::move(windows), totalDuration);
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

AudioEchoCancellation::Error AudioEchoCancellation::Error::audioFileLoadFailed(const std::string &reason,
                                                                             const std::filesystem::path &file,
                                                                             FailureCause cause)
{
    Error error(Kind::audioFileLoadFailed, reason, "Audio file load failed: " + reason);
    error.m_file = file;
    error.m_cause = cause;
    return error;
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
                                                      const std::filesystem::path &systemAudioURL, std::stop_token stop)
{
    const auto started = std::chrono::steady_clock::now();
    Console::print("AudioEchoCancellation: Starting similarity analysis (no DSP)");
    Console::print("AudioEchoCancellation: Mic file: " + fileName(micAudioURL));
    Console::print("AudioEchoCancellation: System file: " + fileName(systemAudioURL));

    const MeasuredTrack mic = measure(micAudioURL, stop);
    const MeasuredTrack system = measure(systemAudioURL, stop);
    if (mic.sampleRate != system.sampleRate)
        throw Error::formatMismatch("Sample rate mismatch: mic=" + decimalText(mic.sampleRate) +
                                    ", system=" + decimalText(system.sampleRate));

    const double rate = mic.sampleRate;
    const std::size_t count = std::min(mic.meter->sampleCount(), system.meter->sampleCount());
    if (double(count) <= std::floor(rate * 0.5))
        throw Error::insufficientData();
    Console::print("AudioEchoCancellation: Samples: " + std::to_string(count) +
                   ", Duration: " + formatted("%.1f", double(count) / rate) + "s");

    const Analysis analysis = analyzeLevels(*mic.meter, *system.meter, count, rate);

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
    LevelMeter micMeter(windowLength(sampleRate), windowHop(sampleRate));
    LevelMeter systemMeter(windowLength(sampleRate), windowHop(sampleRate));
    micMeter.add(mic.first(n));
    systemMeter.add(system.first(n));
    return analyzeLevels(micMeter, systemMeter, n, sampleRate);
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
