#pragma once

#include <cstddef>
#include <optional>
#include <string>

// The texts and colours of the workspace window's rows and transcript blocks,
// apart from the widgets that draw them.
namespace WorkspaceRowText {

// The name shown above a transcript segment: the attributed contact's, else the
// owner's in place of "You" (and "You <n>" for n of 1 or more, as the owner's
// name, a blank and n), else the stored label.
std::string displaySpeaker(const std::string &speaker, const std::optional<std::string> &attributedName,
                           const std::optional<std::string> &ownerName);

// The colour of that name, which follows the stored label, not the shown name.
enum class SpeakerColor { blue, orange, purple, green, pink, teal, indigo, brown, secondary };
SpeakerColor speakerColor(const std::string &speaker, bool attributed);

// A segment's start: "m:ss", from one hour on "h:mm:ss" (whole seconds, truncated).
std::string timestamp(double seconds);

// A meeting row's length: "59m", from one hour on "1h 0m".
std::string rowDuration(double seconds);

// The meeting header's badge: "0 min" to "59 min", from one hour on "1h 0m".
std::string badgeDuration(double seconds);

// A count of meetings: the number and " meetings", the same word for every
// count ("0 meetings", "1 meetings", "2 meetings").
std::string meetingCount(std::size_t count);

// A meeting row's title: the analysed name, else the application, else "Meeting";
// and its symbol, "doc.text" with an analysed name, else "waveform".
std::string meetingTitle(const std::optional<std::string> &displayName, const std::optional<std::string> &meetingApp);
const char *meetingSymbol(const std::optional<std::string> &displayName);

} // namespace WorkspaceRowText
