#include "Platform/Media/LanguageDetectionBackend.h"

// The detector's public header uses FILE and std::vector without including them.
#include <cstdio>
#include <vector>

#include <cld2/public/compact_lang_det.h>

namespace CLD2 {
const char *LanguageCode(Language language);
}

namespace {

class Cld2LanguageDetector final : public LanguageDetectionBackend
{
public:
    std::optional<std::string> dominantLanguage(std::string_view validUTF8) const override
    {
        bool reliable = false;
        int validPrefix = 0;
        const CLD2::Language language = CLD2::DetectLanguageCheckUTF8(
            validUTF8.data(), static_cast<int>(validUTF8.size()), true, &reliable, &validPrefix);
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
};

} // namespace

extern "C" __attribute__((visibility("default"))) const LanguageDetectionBackend *lumoraLanguageDetectionBackend()
{
    static const Cld2LanguageDetector backend;
    return &backend;
}
