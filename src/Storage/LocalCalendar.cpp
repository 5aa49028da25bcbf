#include "Storage/LocalCalendar.h"

#include <ctime>

namespace LocalCalendar {
namespace {

std::optional<std::tm> localParts(Date date)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(date));
    std::tm parts{};
    if (!localtime_r(&seconds, &parts))
        return std::nullopt;
    return parts;
}

// mktime() reports -1 both for failure and for one second before 1970; the
// calendar of this application starts well after that.
std::optional<Date> fromLocalParts(std::tm parts)
{
    parts.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&parts);
    if (seconds == std::time_t(-1))
        return std::nullopt;
    return std::chrono::system_clock::from_time_t(seconds);
}

} // namespace

std::optional<std::pair<Date, Date>> dayBounds(Date date)
{
    std::optional<std::tm> parts = localParts(date);
    if (!parts)
        return std::nullopt;
    parts->tm_hour = parts->tm_min = parts->tm_sec = 0;
    const std::optional<Date> start = fromLocalParts(*parts);
    parts->tm_mday += 1;
    const std::optional<Date> next = fromLocalParts(*parts);
    if (!start || !next)
        return std::nullopt;
    return std::pair{*start, *next};
}

std::optional<Date> startOfHour(Date date, int hour)
{
    if (hour < 0 || hour > 23)
        return std::nullopt;
    std::optional<std::tm> parts = localParts(date);
    if (!parts)
        return std::nullopt;
    parts->tm_hour = hour;
    parts->tm_min = parts->tm_sec = 0;
    return fromLocalParts(*parts);
}

} // namespace LocalCalendar
