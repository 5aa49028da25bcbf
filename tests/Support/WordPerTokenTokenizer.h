#pragma once

#include "Orvane/Core/Text/WhisperTokenizer.h"

#include <set>

// A tokenizer in which every text token is one word spelt " w<id>", for
// word-timing code that needs words without a real vocabulary.
class WordPerTokenTokenizer : public WhisperTokenizer
{
public:
    explicit WordPerTokenTokenizer(const SpecialTokens &special) : m_special(special) {}

    std::vector<std::int64_t> encode(const std::string &) const override { return {}; }
    std::string decode(const std::vector<std::int64_t> &tokens) const override;
    std::optional<std::int64_t> convertTokenToId(const std::string &) const override { return std::nullopt; }
    std::optional<std::string> convertIdToToken(std::int64_t) const override { return std::nullopt; }
    const SpecialTokens &specialTokens() const override { return m_special; }
    const std::set<std::int64_t> &allLanguageTokens() const override { return m_languages; }
    WordTokens splitToWordTokens(const std::vector<std::int64_t> &tokenIds) const override;

private:
    SpecialTokens m_special;
    std::set<std::int64_t> m_languages;
};
