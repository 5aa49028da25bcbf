#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

class UserDefaults;

// Which sides of a recording are split into numbered speakers ("You 1",
// "Others 2", ...). The raw values are what the settings and the job rows store.
enum class SmartSpeakerMode
{
    off,
    others,
    you,
    both,
};

namespace SmartSpeakerModes {

inline constexpr std::array<SmartSpeakerMode, 4> allCases = {SmartSpeakerMode::off, SmartSpeakerMode::others,
                                                             SmartSpeakerMode::you, SmartSpeakerMode::both};

// The user default that holds the mode.
inline constexpr const char *defaultsKey = "smartSpeakerAssignment";

std::string rawValue(SmartSpeakerMode mode);
std::optional<SmartSpeakerMode> fromRawValue(std::string_view raw);

bool diarizeYou(SmartSpeakerMode mode);
bool diarizeOthers(SmartSpeakerMode mode);

// The mode the user chose; `off` when the key is absent or holds an unknown text.
SmartSpeakerMode current(const UserDefaults &defaults);

} // namespace SmartSpeakerModes
