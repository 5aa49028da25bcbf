#pragma once

#include <QString>

#include <chrono>

// Texts that the popover and the timeline show for numbers and times.
namespace Formatting {

// The length as DurationFormatting::minutesAndSeconds writes it: whole minutes (no
// hours field) and two-digit seconds, 0:00, 0:59, 1:01, 62:05.
QString formatDuration(double seconds);

// A count with the user's locale grouping, for example "12,345".
QString formatCount(long long count);

// A time of day in the user's locale, without the date.
QString formatTimeOfDay(std::chrono::system_clock::time_point time);

} // namespace Formatting
