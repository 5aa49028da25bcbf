#include "OCR/SmartSpeakerMode.h"

#include "Platform/Core/UserDefaults.h"

namespace SmartSpeakerModes {

std::string rawValue(SmartSpeakerMode mode)
{
    switch (mode) {
    case SmartSpeakerMode::off: return "off";
    case SmartSpeakerMode::others: return "others";
    case SmartSpeakerMode::you: return "you";
    case SmartSpeakerMode::both: return "both";
    }
    return "off";
}

std::optional<SmartSpeakerMode> fromRawValue(std::string_view raw)
{
    for (SmartSpeakerMode mode : allCases)
        if (rawValue(mode) == raw)
            return mode;
    return std::nullopt;
}

bool diarizeYou(SmartSpeakerMode mode)
{
    return mode == SmartSpeakerMode::you || mode == SmartSpeakerMode::both;
}

bool diarizeOthers(SmartSpeakerMode mode)
{
    return mode == SmartSpeakerMode::others || mode == SmartSpeakerMode::both;
}

SmartSpeakerMode current(const UserDefaults &defaults)
{
    const std::optional<std::string> stored = defaults.string(defaultsKey);
    if (!stored)
        return SmartSpeakerMode::off;
    return fromRawValue(*stored).value_or(SmartSpeakerMode::off);
}

} // namespace SmartSpeakerModes
