#include "Orvane/Core/Audio/VoiceActivityDetector.h"

#include <algorithm>

std::vector<VoiceActivityDetector::SampleRange> VoiceActivityDetector::calculateActiveChunks(const std::vector<float> &waveform) const
{
    const std::vector<bool> flags = voiceActivity(waveform);
    const auto size = static_cast<std::int64_t>(waveform.size());
    std::vector<SampleRange> chunks;
    bool previousVoiced = false;
    for (std::size_t i = 0; i < flags.size(); ++i) {
        if (!flags[i]) {
            previousVoiced = false;
            continue;
        }
        const std::int64_t start = std::min(std::int64_t(i) * frameLengthSamples, size);
        const std::int64_t end = std::min(size, start + frameLengthSamples);
        if (previousVoiced)
            chunks.back().second = end;
        else
            chunks.emplace_back(start, end);
        previousVoiced = true;
    }
    return chunks;
}

float VoiceActivityDetector::voiceActivityIndexToSeconds(std::int64_t index) const
{
    return static_cast<float>(index * frameLengthSamples) / static_cast<float>(sampleRate);
}

std::optional<VoiceActivityDetector::SampleRange> VoiceActivityDetector::findLongestSilence(const std::vector<bool> &vadResult) const
{
    std::optional<SampleRange> longest;
    std::int64_t runStart = -1;
    const auto count = static_cast<std::int64_t>(vadResult.size());
    for (std::int64_t i = 0; i <= count; ++i) {
        const bool silent = i < count && !vadResult[std::size_t(i)];
        if (silent && runStart < 0)
            runStart = i;
        if (!silent && runStart >= 0) {
            if (!longest || i - runStart > longest->second - longest->first)
                longest = SampleRange{runStart, i};
            runStart = -1;
        }
    }
    return longest;
}

std::vector<float> VoiceActivityDetector::voiceActivityClipTimestamps(const std::vector<float> &waveform) const
{
    std::vector<float> times;
    for (const auto &[start, end] : calculateActiveChunks(waveform)) {
        times.push_back(static_cast<float>(start) / static_cast<float>(sampleRate));
        times.push_back(static_cast<float>(end) / static_cast<float>(sampleRate));
    }
    return times;
}

std::vector<std::pair<std::int64_t, std::int64_t>> VoiceActivityDetector::calculateNonSilentSeekClips(const std::vector<float> &waveform) const
{
    return calculateActiveChunks(waveform);
}

std::vector<std::pair<float, float>> VoiceActivityDetector::calculateSeekTimestamps(const std::vector<float> &waveform) const
{
    std::vector<std::pair<float, float>> times;
    for (const auto &[start, end] : calculateActiveChunks(waveform))
        times.emplace_back(static_cast<float>(start) / static_cast<float>(sampleRate), static_cast<float>(end) / static_cast<float>(sampleRate));
    return times;
}
