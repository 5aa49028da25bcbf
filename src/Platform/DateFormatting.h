#pragma once

#include <chrono>
#include <string>
#include <string_view>

// Shown dates and times. Every text comes from an explicit ICU pattern in the
// current locale (month names, AM/PM) and the current time zone, so that the
// texts keep plain spaces and the " at " between date and time; ICU's named
// styles would insert narrow no-break spaces and drop the " at ".
// Calendar questions (which local day a moment falls on) use the same time zone.
namespace DateFormatting {

using TimePoint = std::chrono::system_clock::time_point;

// Patterns reproducing the short and medium styles and their combinations.
inline constexpr std::string_view shortTimePattern = "h:mm a";
inline constexpr std::string_view shortDateTimePattern = "M/d/yy, h:mm a";
inline constexpr std::string_view mediumDateTimePattern = "MMM d, y 'at' h:mm:ss a";
inline constexpr std::string_view mediumDateShortTimePattern = "MMM d, y 'at' h:mm a";

// The time written with an ICU date pattern, used literally.
std::string format(TimePoint time, std::string_view pattern);

// A day of the local calendar.
struct LocalDay
{
    int year = 0;
    int month = 0; // 1 to 12
    int day = 0;   // 1 to 31
    friend bool operator==(const LocalDay &, const LocalDay &) = default;
};

LocalDay localDay(TimePoint time);

// The local day that lies `days` days after (or before) the day of `time`.
LocalDay localDayAdding(TimePoint time, int days);

} // namespace DateFormatting
