#pragma once

#include <chrono>
#include <optional>
#include <utility>

// The user's calendar in the local time zone, for the queries that select a day
// or an hour of local clock time: the store's names for the platform's calendar.
namespace LocalCalendar {

using Date = std::chrono::system_clock::time_point;

// The start of the local day that holds `date` and the start of the next one;
// nothing when either cannot be computed.
std::optional<std::pair<Date, Date>> dayBounds(Date date);

// `hour`:00:00 local time on the local day of `date`; nothing when it cannot be built.
std::optional<Date> startOfHour(Date date, int hour);

} // namespace LocalCalendar
