#pragma once

#include <cstdint>

// The control-token ids that frame a decoding window. Every id at or above
// `specialTokenBegin` (the end-of-text token) counts as special.
struct SpecialTokens
{
    std::int64_t endToken;
    std::int64_t englishToken;
    std::int64_t noSpeechToken;
    std::int64_t noTimestampsToken;
    std::int64_t specialTokenBegin;
    std::int64_t startOfPreviousToken;
    std::int64_t startOfTranscriptToken;
    std::int64_t timeTokenBegin;
    std::int64_t transcribeToken;
    std::int64_t translateToken;
    std::int64_t whitespaceToken;

    bool operator==(const SpecialTokens &) const = default;
};
