#pragma once

#include "Orvane/Core/ChunkingStrategy.h"
#include "Orvane/Core/DecodingTask.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The settings of one transcription run. The defaults are the engine's.
struct DecodingOptions
{
    bool verbose = false;
    DecodingTask task = DecodingTask::transcribe;
    std::optional<std::string> language;
    float temperature = 0.0f;
    float temperatureIncrementOnFallback = 0.2f;
    std::int64_t temperatureFallbackCount = 5;
    std::int64_t sampleLength = 224;
    std::int64_t topK = 5;
    bool usePrefillPrompt = true;
    bool usePrefillCache = true;
    bool detectLanguage = false;
    bool skipSpecialTokens = false;
    bool withoutTimestamps = false;
    bool wordTimestamps = false;
    std::optional<float> maxInitialTimestamp;
    std::optional<std::int64_t> maxWindowSeek;
    std::vector<float> clipTimestamps;
    float windowClipTime = 1.0f;
    std::optional<std::vector<std::int64_t>> promptTokens;
    std::optional<std::vector<std::int64_t>> prefixTokens;
    bool suppressBlank = false;
    std::vector<std::int64_t> supressTokens;
    std::optional<float> compressionRatioThreshold = 2.4f;
    std::optional<float> logProbThreshold = -1.0f;
    std::optional<float> firstTokenLogProbThreshold = -1.5f;
    std::optional<float> noSpeechThreshold = 0.6f;
    std::int64_t concurrentWorkerCount = 16;
    std::optional<ChunkingStrategy> chunkingStrategy;

    // What the initialiser resolves: language detection follows the prefill
    // prompt unless given (off with it, on without it).
    static DecodingOptions make(bool usePrefillPrompt, std::optional<bool> detectLanguage);

    // The clips to decode as (start, end) sample pairs at 16 kHz; see the .cpp.
    std::vector<std::pair<std::int64_t, std::int64_t>> prepareSeekClips(std::int64_t contentFrames) const;

    // The keyed form, one key per field in field order; optional fields only
    // when present. fromJSON throws CodingError on a missing required key or
    // a value of the wrong type.
    std::string toJSON() const;
    static DecodingOptions fromJSON(const std::string &text);

    bool operator==(const DecodingOptions &) const = default;
};

// The encoded form of a task: {"transcribe":{}}; reading throws CodingError.
std::string encodeDecodingTask(DecodingTask task);
DecodingTask decodeDecodingTask(const std::string &json);
