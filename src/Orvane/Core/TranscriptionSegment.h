#pragma once

#include "Orvane/Core/WordTiming.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// A timed stretch of the transcription.
struct TranscriptionSegment
{
    std::int64_t id = 0;
    std::int64_t seek = 0;
    float start = 0;
    float end = 0;
    std::string text;
    std::vector<std::int64_t> tokens;
    std::vector<std::map<std::int64_t, float>> tokenLogProbs;
    float temperature = 0;
    float avgLogprob = 0;
    float compressionRatio = 0;
    float noSpeechProb = 0;
    std::optional<std::vector<WordTiming>> words;

    float duration() const { return end - start; }
    bool operator==(const TranscriptionSegment &) const = default;
};

// The keyed forms of segments and word timings; reading throws CodingError.
void to_json(nlohmann::json &json, const WordTiming &timing);
void from_json(const nlohmann::json &json, WordTiming &timing);
void to_json(nlohmann::json &json, const TranscriptionSegment &segment);
void from_json(const nlohmann::json &json, TranscriptionSegment &segment);
