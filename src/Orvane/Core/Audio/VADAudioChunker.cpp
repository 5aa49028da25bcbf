#include "Orvane/Core/Audio/VADAudioChunker.h"

#include "Orvane/Core/Audio/EnergyVAD.h"
#include "Orvane/Utilities/Logging.h"
#include "Orvane/Utilities/WhisperError.h"

#include <algorithm>
#include <cstdio>

namespace {

std::string secondsText(std::int64_t sample)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", double(static_cast<float>(sample) / 16000.0f));
    return text;
}

} // namespace

VADAudioChunker::VADAudioChunker(std::int64_t windowPadding, std::shared_ptr<const VoiceActivityDetector> vad)
    : windowPadding(windowPadding)
    , m_vad(vad ? std::move(vad) : std::make_shared<EnergyVAD>())
{
}

std::int64_t VADAudioChunker::splitOnMiddleOfLongestSilence(const std::vector<float> &audioArray, std::int64_t startIndex,
                                                            std::int64_t endIndex) const
{
    const std::int64_t mid = startIndex + (endIndex - startIndex) / 2;
    const std::vector<bool> flags = m_vad->voiceActivity(std::span<const float>(audioArray).subspan(std::size_t(mid), std::size_t(endIndex - mid)));
    const auto silence = m_vad->VoiceActivityDetector::findLongestSilence(flags);
    if (!silence)
        return endIndex;
    return mid + (silence->first + (silence->second - silence->first) / 2) * m_vad->frameLengthSamples;
}

std::vector<AudioChunk> VADAudioChunker::chunkAll(const std::vector<float> &audioArray, std::int64_t maxChunkLength,
                                                  const std::optional<DecodingOptions> &decodeOptions) const
{
    const auto sampleCount = static_cast<std::int64_t>(audioArray.size());
    if (sampleCount <= maxChunkLength)
        return {AudioChunk{0, audioArray}};

    const DecodingOptions options = decodeOptions.value_or(DecodingOptions());
    std::vector<AudioChunk> chunks;
    for (const auto &[clipStart, statedEnd] : options.prepareSeekClips(sampleCount)) {
        std::int64_t start = std::max<std::int64_t>(0, clipStart);
        if (start >= sampleCount && start < statedEnd - windowPadding)
            throw WhisperError(WhisperError::Kind::audioProcessingFailed, "startIndex is outside the buffer size");
        // A clip that reaches past the audio ends with it.
        const std::int64_t clipEnd = std::min(statedEnd, sampleCount);
        while (start < clipEnd - windowPadding) {
            std::int64_t end = clipEnd;
            if (start + maxChunkLength < clipEnd)
                end = splitOnMiddleOfLongestSilence(audioArray, start, std::min(start + maxChunkLength, sampleCount));
            if (end <= start)
                break;
            Logging::debug("Found chunk from " + secondsText(start) + " to " + secondsText(end));
            chunks.push_back(AudioChunk{start, std::vector<float>(audioArray.begin() + start, audioArray.begin() + end)});
            if (end >= clipEnd - windowPadding)
                break;
            start = end;
        }
    }
    return chunks;
}
