#pragma once

#include "Orvane/Core/Text/Tokenizer.h"
#include "Orvane/Core/Text/WhisperTokenizer.h"

#include <filesystem>
#include <memory>

// The engine's tokenizer over a vocabulary tokenizer. The control-token ids
// are resolved once, at creation, with the standard ids as fallbacks for a
// vocabulary that lacks a token; nothing changes afterwards, so every call
// may run from any thread.
class WhisperTokenizerWrapper : public WhisperTokenizer
{
public:
    WhisperTokenizerWrapper(std::shared_ptr<const Tokenizer> tokenizer, std::optional<std::filesystem::path> tokenizerFolder);

    std::vector<std::int64_t> encode(const std::string &text) const override;
    std::string decode(const std::vector<std::int64_t> &tokens) const override;
    std::optional<std::int64_t> convertTokenToId(const std::string &token) const override;
    std::optional<std::string> convertIdToToken(std::int64_t id) const override;
    const SpecialTokens &specialTokens() const override { return m_specialTokens; }
    const std::set<std::int64_t> &allLanguageTokens() const override { return m_allLanguageTokens; }

    // Chinese (only when recognised as plain "zh"), Japanese, Thai, Lao,
    // Burmese and Cantonese text is grouped by whole characters; any other
    // text, or text whose language is not recognised, by leading blanks and
    // punctuation.
    WordTokens splitToWordTokens(const std::vector<std::int64_t> &tokenIds) const override;

    // The folder the tokenizer was loaded from.
    const std::optional<std::filesystem::path> &tokenizerFolder() const { return m_tokenizerFolder; }
    const std::shared_ptr<const Tokenizer> &tokenizer() const { return m_tokenizer; }

private:
    WordTokens splitTokensOnUnicode(const std::vector<std::int64_t> &tokens) const;
    WordTokens splitTokensOnSpaces(const std::vector<std::int64_t> &tokens) const;

    std::shared_ptr<const Tokenizer> m_tokenizer;
    std::optional<std::filesystem::path> m_tokenizerFolder;
    SpecialTokens m_specialTokens;
    std::set<std::int64_t> m_allLanguageTokens;
};
