#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// The one form in which the application stores and binds times: ISO-8601 in UTC,
// whole seconds, "Z" (2025-03-07T09:05:03Z). Equal widths make text order time order.
namespace TimeFormatting {

using TimePoint = std::chrono::system_clock::time_point;

std::string iso8601(TimePoint time);

// Strict: "YYYY-MM-DDTHH:MM:SS" followed by "Z" or an offset "+HH:MM" / "-HH:MM".
// Fractions, missing zones and SQLite's blank-separated form are rejected.
std::optional<TimePoint> parseIso8601(std::string_view text);

} // namespace TimeFormatting
