#pragma once

#include <string>

// Lengths of time as the popover, the search rows and the timeline show them.
namespace DurationFormatting {

// "m:ss": whole minutes, never rolled into hours, and two-digit seconds, for
// example 0:00, 0:59, 1:01, 62:05. Fractions of a second are cut off; a negative
// or non-finite length shows as 0:00.
std::string minutesAndSeconds(double seconds);

} // namespace DurationFormatting
