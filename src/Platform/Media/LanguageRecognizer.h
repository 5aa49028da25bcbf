#pragma once

#include <optional>
#include <string>
#include <string_view>

// The dominant language of a text, as a language code: "zh-Hans" or
// "zh-Hant" for Chinese (never plain "zh"), otherwise the two- or
// three-letter code ("en", "ja", "th", "lo", "my", ...). Nothing when the text
// is too short or too mixed for a reliable answer.
namespace LanguageRecognizer {
std::optional<std::string> dominantLanguage(std::string_view text);
}
