#pragma once

#include "Orvane/Core/Text/SpecialTokens.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

// The engine's tokenizer: the four conversions, the control-token ids, the
// language-token ids and the grouping of tokens into words for word timings.
class WhisperTokenizer
{
public:
    // One entry per word: its text and the ids that make it.
    struct WordTokens
    {
        std::vector<std::string> words;
        std::vector<std::vector<std::int64_t>> wordTokens;
    };

    virtual ~WhisperTokenizer() = default;

    virtual std::vector<std::int64_t> encode(const std::string &text) const = 0;
    virtual std::string decode(const std::vector<std::int64_t> &tokens) const = 0;
    virtual std::optional<std::int64_t> convertTokenToId(const std::string &token) const = 0;
    virtual std::optional<std::string> convertIdToToken(std::int64_t id) const = 0;
    virtual const SpecialTokens &specialTokens() const = 0;
    virtual const std::set<std::int64_t> &allLanguageTokens() const = 0;
    virtual WordTokens splitToWordTokens(const std::vector<std::int64_t> &tokenIds) const = 0;
};
