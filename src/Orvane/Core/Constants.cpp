#include "Orvane/Core/Constants.h"

#include "Orvane/Core/ModelSupportConfig.h"
#include "Platform/Services/ModelHubRules.h"

#include <cstdlib>

#ifndef LUMORA_MODEL_HUB_URL
#define LUMORA_MODEL_HUB_URL ""
#endif

namespace Constants {

const char *const defaultPrependPunctuations = "\"'\u201c\u00a1\u00bf([{-";
const char *const defaultAppendPunctuations = "\"'.\u3002,\uff0c!\uff01?\uff1f:\uff1a\u201d)]}\u3001";

const std::map<std::string, std::string> &languages()
{
    static const std::map<std::string, std::string> table{
        {"english", "en"}, {"chinese", "zh"}, {"german", "de"}, {"spanish", "es"}, {"russian", "ru"},
        {"korean", "ko"}, {"french", "fr"}, {"japanese", "ja"}, {"portuguese", "pt"}, {"turkish", "tr"},
        {"polish", "pl"}, {"catalan", "ca"}, {"dutch", "nl"}, {"arabic", "ar"}, {"swedish", "sv"},
        {"italian", "it"}, {"indonesian", "id"}, {"hindi", "hi"}, {"finnish", "fi"}, {"vietnamese", "vi"},
        {"hebrew", "he"}, {"ukrainian", "uk"}, {"greek", "el"}, {"malay", "ms"}, {"czech", "cs"},
        {"romanian", "ro"}, {"danish", "da"}, {"hungarian", "hu"}, {"tamil", "ta"}, {"norwegian", "no"},
        {"thai", "th"}, {"urdu", "ur"}, {"croatian", "hr"}, {"bulgarian", "bg"}, {"lithuanian", "lt"},
        {"latin", "la"}, {"maori", "mi"}, {"malayalam", "ml"}, {"welsh", "cy"}, {"slovak", "sk"},
        {"telugu", "te"}, {"persian", "fa"}, {"latvian", "lv"}, {"bengali", "bn"}, {"serbian", "sr"},
        {"azerbaijani", "az"}, {"slovenian", "sl"}, {"kannada", "kn"}, {"estonian", "et"}, {"macedonian", "mk"},
        {"breton", "br"}, {"basque", "eu"}, {"icelandic", "is"}, {"armenian", "hy"}, {"nepali", "ne"},
        {"mongolian", "mn"}, {"bosnian", "bs"}, {"kazakh", "kk"}, {"albanian", "sq"}, {"swahili", "sw"},
        {"galician", "gl"}, {"marathi", "mr"}, {"punjabi", "pa"}, {"sinhala", "si"}, {"khmer", "km"},
        {"shona", "sn"}, {"yoruba", "yo"}, {"somali", "so"}, {"afrikaans", "af"}, {"occitan", "oc"},
        {"georgian", "ka"}, {"belarusian", "be"}, {"tajik", "tg"}, {"sindhi", "sd"}, {"gujarati", "gu"},
        {"amharic", "am"}, {"yiddish", "yi"}, {"lao", "lo"}, {"uzbek", "uz"}, {"faroese", "fo"},
        {"haitian creole", "ht"}, {"pashto", "ps"}, {"turkmen", "tk"}, {"nynorsk", "nn"}, {"maltese", "mt"},
        {"sanskrit", "sa"}, {"luxembourgish", "lb"}, {"myanmar", "my"}, {"tibetan", "bo"}, {"tagalog", "tl"},
        {"malagasy", "mg"}, {"assamese", "as"}, {"tatar", "tt"}, {"hawaiian", "haw"}, {"lingala", "ln"},
        {"hausa", "ha"}, {"bashkir", "ba"}, {"javanese", "jw"}, {"sundanese", "su"}, {"cantonese", "yue"},
        {"burmese", "my"}, {"valencian", "ca"}, {"flemish", "nl"}, {"haitian", "ht"}, {"letzeburgesch", "lb"},
        {"pushto", "ps"}, {"panjabi", "pa"}, {"moldavian", "ro"}, {"moldovan", "ro"}, {"sinhalese", "si"},
        {"castilian", "es"}, {"mandarin", "zh"},
    };
    return table;
}

const std::set<std::string> &languageCodes()
{
    static const std::set<std::string> codes = [] {
        std::set<std::string> result;
        for (const auto &[name, code] : languages())
            result.insert(code);
        return result;
    }();
    return codes;
}

std::string defaultRemoteEndpoint()
{
    return ModelHubRules::endpoint(LUMORA_MODEL_HUB_URL);
}

// Six device families of our own choosing; only a caller that lets the engine
// pick a model for the device reads them.
const ModelSupportConfig &fallbackModelSupportConfig()
{
    static const ModelSupportConfig config = [] {
        const std::vector<std::string> small{"openai_whisper-tiny", "openai_whisper-tiny.en", "openai_whisper-base",
                                             "openai_whisper-base.en"};
        std::vector<std::string> medium = small;
        medium.insert(medium.end(), {"openai_whisper-small", "openai_whisper-small.en"});
        std::vector<std::string> large = medium;
        large.insert(large.end(), {"openai_whisper-large-v2", "openai_whisper-large-v3"});
        std::vector<DeviceSupport> devices{
            {"A12, A13", {"iPhone11", "iPhone12", "Watch7"}, {"openai_whisper-tiny", small, {}}},
            {"A14", {"iPhone13", "iPad13,1", "iPad13,2"}, {"openai_whisper-base", small, {}}},
            {"A15, A16", {"iPhone14", "iPhone15", "iPad14"}, {"openai_whisper-base", medium, {}}},
            {"M1", {"MacBookPro17,1", "MacBookAir10,1", "Macmini9,1", "iPad13"}, {"openai_whisper-small", medium, {}}},
            {"M2", {"Mac14", "iPad14,3", "iPad14,5"}, {"openai_whisper-large-v3", large, {}}},
            {"M3, M4", {"Mac15", "Mac16", "iPad16"}, {"openai_whisper-large-v3", large, {}}},
        };
        return ModelSupportConfig("orvane-coreml-fallback", "0.4", devices, ModelSupportConfig::Fallback::exclude);
    }();
    return config;
}

const std::vector<std::string> &knownModels()
{
    return fallbackModelSupportConfig().knownModels();
}

}
