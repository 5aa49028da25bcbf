#pragma once

#include "Orvane/Core/Audio/AudioChunking.h"
#include "Orvane/Core/Audio/VoiceActivityDetector.h"

#include <memory>

// Cuts audio at the middle of the longest silence in the second half of each
// allowed stretch, or at the full length when that half holds no silence.
class VADAudioChunker : public AudioChunking
{
public:
    // Without a detector the default EnergyVAD is used.
    explicit VADAudioChunker(std::int64_t windowPadding = 16000, std::shared_ptr<const VoiceActivityDetector> vad = nullptr);

    const std::int64_t windowPadding;

    std::vector<AudioChunk> chunkAll(const std::vector<float> &audioArray, std::int64_t maxChunkLength,
                                     const std::optional<DecodingOptions> &decodeOptions) const override;

private:
    std::int64_t splitOnMiddleOfLongestSilence(const std::vector<float> &audioArray, std::int64_t startIndex, std::int64_t endIndex) const;

    std::shared_ptr<const VoiceActivityDetector> m_vad;
};
