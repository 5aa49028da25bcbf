#pragma once

#include "Orvane/Core/DecodingOptions.h"

#include <optional>
#include <string>

// Whether a window is decoded again at the next temperature, and why.
struct DecodingFallback
{
    bool needsFallback = false;
    std::string fallbackReason;

    // The first rule that applies decides: a too-low first token; silence
    // (no fallback); a too-high compression ratio; a too-low average
    // log-probability. Comparisons are strict, an absent threshold switches
    // its rule off, and not-a-number never triggers one.
    static std::optional<DecodingFallback> decide(const DecodingOptions &options, bool isFirstTokenLogProbTooLow,
                                                  float noSpeechProb, float compressionRatio, float avgLogProb);

    bool operator==(const DecodingFallback &) const = default;
};
