#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

// A detector of voice in 16 kHz samples, frame by frame; subclasses decide
// what a voiced frame is. Frame i starts at sample i * frameLengthSamples and
// reaches frameOverlapSamples further. Detectors keep no mutable state.
class VoiceActivityDetector
{
public:
    using SampleRange = std::pair<std::int64_t, std::int64_t>;

    VoiceActivityDetector(std::int64_t sampleRate, std::int64_t frameLengthSamples, std::int64_t frameOverlapSamples = 0)
        : sampleRate(sampleRate), frameLengthSamples(frameLengthSamples), frameOverlapSamples(frameOverlapSamples)
    {
    }
    virtual ~VoiceActivityDetector() = default;

    const std::int64_t sampleRate;
    const std::int64_t frameLengthSamples;
    const std::int64_t frameOverlapSamples;

    // One flag per frame, true for voice. The samples are a view, so a
    // stretch of longer audio is looked at without a copy.
    virtual std::vector<bool> voiceActivity(std::span<const float> waveform) const = 0;
    // The same flags; run on the caller's thread.
    virtual std::vector<bool> voiceActivityAsync(std::span<const float> waveform) const { return voiceActivity(waveform); }
    // Sample ranges of consecutive voiced frames (without their overlap),
    // clamped to the samples.
    virtual std::vector<SampleRange> calculateActiveChunks(const std::vector<float> &waveform) const;
    virtual std::int64_t voiceActivityIndexToAudioSampleIndex(std::int64_t index) const { return index * frameLengthSamples; }
    virtual float voiceActivityIndexToSeconds(std::int64_t index) const;
    // The longest run of unvoiced frames as (first, after last); the first of
    // equally long runs; nothing without an unvoiced frame.
    virtual std::optional<SampleRange> findLongestSilence(const std::vector<bool> &vadResult) const;
    // The active chunks as flat clip times in seconds (start, end, start, end, ...).
    virtual std::vector<float> voiceActivityClipTimestamps(const std::vector<float> &waveform) const;
    // The active chunks as sample ranges.
    virtual std::vector<std::pair<std::int64_t, std::int64_t>> calculateNonSilentSeekClips(const std::vector<float> &waveform) const;
    // The active chunks as (start, end) seconds.
    virtual std::vector<std::pair<float, float>> calculateSeekTimestamps(const std::vector<float> &waveform) const;
};
