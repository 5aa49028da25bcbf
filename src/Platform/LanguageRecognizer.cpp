#include "Platform/LanguageRecognizer.h"

#include "Platform/UnicodeText.h"

// The detector's public header uses FILE and std::vector without including them.
#include <cstdio>
#include <vector>

#include <cld2/public/compact_lang_det.h>

namespace CLD2 {
const char *LanguageCode(Language language);
}

namespace LanguageRecognizer {

std::optional<std::string> dominantLanguage(std::string_view text)
{
    // The detector refuses ill-formed UTF-8 as a whole; decoded tokens may hold some.
    const std::string valid = UnicodeText::validUTF8(text);
    bool reliable = false;
    int validPrefix = 0;
    const CLD2::Language language =
        CLD2::DetectLanguageCheckUTF8(valid.data(), static_cast<int>(valid.size()), true, &reliable, &validPrefix);
    if (!reliable || language == CLD2::UNKNOWN_LANGUAGE)
        return std::nullopt;
    const std::string code = CLD2::LanguageCode(language);
    if (code.empty() || code == "un")
        return std::nullopt;
    // The detector names simplified Chinese "zh"; report the script as the rest of the system expects.
    if (code == "zh")
        return "zh-Hans";
    return code;
}

}
