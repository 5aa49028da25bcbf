#pragma once

// LanguageRecognizer's interface to the module that holds the language
// detector (libcld2). Only the speech engine asks for a language, after a
// decoding; the module loads with the first question.

#include <optional>
#include <string>
#include <string_view>

class LanguageDetectionBackend
{
public:
    // What LanguageRecognizer::dominantLanguage documents, for well-formed UTF-8.
    virtual std::optional<std::string> dominantLanguage(std::string_view validUTF8) const = 0;

protected:
    ~LanguageDetectionBackend() = default;
};

// The module's one export: a function that returns its backend, which lives
// as long as the process.
inline constexpr const char *languageDetectionBackendEntryName = "lumoraLanguageDetectionBackend";
