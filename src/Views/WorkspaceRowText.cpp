#include "Views/WorkspaceRowText.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace {

// Whole seconds by truncation; 0 for a value that is not a finite number in range.
long long wholeSeconds(double seconds)
{
    if (!std::isfinite(seconds) || std::fabs(seconds) >= 9.2e18)
        return 0;
    return static_cast<long long>(seconds);
}

// A decimal whole number of 1 or more that is the whole text.
std::optional<long long> positiveNumber(const std::string &text)
{
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 1)
        return std::nullopt;
    return value;
}

} // namespace

namespace WorkspaceRowText {

std::string displaySpeaker(const std::string &speaker, const std::optional<std::string> &attributedName,
                           const std::optional<std::string> &ownerName)
{
    if (attributedName)
        return *attributedName;
    if (!ownerName)
        return speaker;
    if (speaker == "You")
        return *ownerName;
    if (speaker.starts_with("You "))
        if (const std::optional<long long> number = positiveNumber(speaker.substr(4)))
            return *ownerName + " " + std::to_string(*number);
    return speaker;
}

SpeakerColor speakerColor(const std::string &speaker, bool attributed)
{
    if (attributed || speaker.starts_with("You"))
        return SpeakerColor::blue;
    if (!speaker.starts_with("Others") && !speaker.starts_with("Speaker"))
        return SpeakerColor::secondary;
    std::istringstream pieces(speaker);
    std::string piece;
    std::string last;
    while (pieces >> piece)
        last = piece;
    static const SpeakerColor palette[] = {SpeakerColor::orange, SpeakerColor::purple, SpeakerColor::green,
                                           SpeakerColor::pink,   SpeakerColor::teal,   SpeakerColor::indigo,
                                           SpeakerColor::brown};
    if (const std::optional<long long> number = positiveNumber(last))
        return palette[(*number - 1) % 7];
    return SpeakerColor::orange;
}

std::string timestamp(double seconds)
{
    const long long s = wholeSeconds(seconds);
    char text[64];
    if (s < 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld", s % 3600 / 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s % 3600 / 60, s % 60);
    return text;
}

std::string rowDuration(double seconds)
{
    const long long minutes = wholeSeconds(seconds) / 60;
    if (minutes < 60)
        return std::to_string(minutes) + "m";
    return std::to_string(minutes / 60) + "h " + std::to_string(minutes % 60) + "m";
}

std::string badgeDuration(double seconds)
{
    const long long s = wholeSeconds(seconds);
    const long long minutes = s % 3600 / 60;
    if (s < 3600)
        return std::to_string(minutes) + " min";
    return std::to_string(s / 3600) + "h " + std::to_string(minutes) + "m";
}

std::string meetingTitle(const std::optional<std::string> &displayName, const std::optional<std::string> &meetingApp)
{
    if (displayName)
        return *displayName;
    return meetingApp.value_or("Meeting");
}

const char *meetingSymbol(const std::optional<std::string> &displayName)
{
    return displayName ? "doc.text" : "waveform";
}

std::string meetingCount(std::size_t count)
{
    return std::to_string(count) + " meetings";
}

} // namespace WorkspaceRowText
