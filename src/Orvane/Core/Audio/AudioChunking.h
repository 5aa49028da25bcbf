#pragma once

#include "Orvane/Core/AudioChunk.h"
#include "Orvane/Core/DecodingOptions.h"
#include "Orvane/Core/TranscriptionResult.h"

#include <exception>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

// Cuts long audio into pieces that are transcribed one by one, and moves the
// pieces' results back onto the whole audio's timeline.
class AudioChunking
{
public:
    using ChunkResult = std::variant<std::vector<std::shared_ptr<TranscriptionResult>>, std::exception_ptr>;

    virtual ~AudioChunking() = default;

    // Throws WhisperError.
    virtual std::vector<AudioChunk> chunkAll(const std::vector<float> &audioArray, std::int64_t maxChunkLength,
                                             const std::optional<DecodingOptions> &decodeOptions) const = 0;

    // The successful chunks' results in chunk order, each moved by its
    // chunk's offset (changed in place); a failed chunk is left out with a
    // debug line.
    static std::vector<std::shared_ptr<TranscriptionResult>> updateSeekOffsetsForResults(const std::vector<ChunkResult> &chunkedResults,
                                                                                         const std::vector<AudioChunk> &audioChunks);
};
