#include "Platform/Media/LanguageRecognizer.h"

#include "Platform/Core/BackendModule.h"
#include "Platform/Core/UnicodeText.h"
#include "Platform/Media/LanguageDetectionBackend.h"

namespace LanguageRecognizer {

std::optional<std::string> dominantLanguage(std::string_view text)
{
    // The detector's module, opened by the first question; nothing when it
    // cannot be opened, which is said once: every text then has no reliable
    // language.
    const LanguageDetectionBackend *backend = openModuleBackendOrLog<LanguageDetectionBackend>(
        LUMORA_LANGUAGE_DETECTION_MODULE, languageDetectionBackendEntryName, "the language detector",
        "LanguageRecognizer");
    if (!backend)
        return std::nullopt;
    // The detector refuses ill-formed UTF-8 as a whole; decoded tokens may hold some.
    return backend->dominantLanguage(UnicodeText::validUTF8(text));
}

} // namespace LanguageRecognizer
