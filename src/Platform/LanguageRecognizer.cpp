#include "Platform/LanguageRecognizer.h"

#include "Platform/BackendModule.h"
#include "Platform/Console.h"
#include "Platform/LanguageDetection/LanguageDetectionBackend.h"
#include "Platform/UnicodeText.h"

namespace LanguageRecognizer {
namespace {

// The detector's module of this build (the program runs from its build tree),
// opened by the first question; nothing when it cannot be opened, which is
// said once: every text then has no reliable language.
const LanguageDetectionBackend *openBackend()
{
    std::string failure;
    const LanguageDetectionBackend *detector = openModuleBackend<LanguageDetectionBackend>(
        LUMORA_LANGUAGE_DETECTION_MODULE, languageDetectionBackendEntryName, "the language detector", &failure);
    if (!detector)
        Console::log("LanguageRecognizer", failure);
    return detector;
}

} // namespace

std::optional<std::string> dominantLanguage(std::string_view text)
{
    static const LanguageDetectionBackend *const backend = openBackend();
    if (!backend)
        return std::nullopt;
    // The detector refuses ill-formed UTF-8 as a whole; decoded tokens may hold some.
    return backend->dominantLanguage(UnicodeText::validUTF8(text));
}

} // namespace LanguageRecognizer
