#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Shown dates and times, and the local calendar. Every text comes from an
// explicit ICU pattern in the current locale (month names, AM/PM) and the current
// time zone, so that the texts keep plain spaces and the " at " between date and
// time; ICU's named styles would insert narrow no-break spaces and drop the " at ".
// Calendar questions (which local day a moment falls on, where a day or an hour
// begins) use the same time zone, read afresh on every call so that a changed TZ
// is honoured. Where the clocks skip an hour, a time inside the gap is read with
// the offset from before the change (02:30 becomes 03:30); where they go back, a
// time that occurs twice is read as the first of the two.
namespace DateFormatting {

using TimePoint = std::chrono::system_clock::time_point;

// Patterns reproducing the short and medium styles and their combinations.
inline constexpr std::string_view shortTimePattern = "h:mm a";
inline constexpr std::string_view shortDateTimePattern = "M/d/yy, h:mm a";
inline constexpr std::string_view mediumDateTimePattern = "MMM d, y 'at' h:mm:ss a";
inline constexpr std::string_view mediumDateShortTimePattern = "MMM d, y 'at' h:mm a";
// The long date with the short time: "March 3, 2025 at 2:05 PM".
inline constexpr std::string_view longDateShortTimePattern = "MMMM d, y 'at' h:mm a";

// The time written with an ICU date pattern, used literally.
std::string format(TimePoint time, std::string_view pattern);

// The moment that the whole of `text` names when read with an ICU date
// pattern in the locale `localeName` and the time zone `timeZoneId` (the text's
// own zone, when the pattern reads one, wins); none when it does not fit.
std::optional<TimePoint> parse(std::string_view text, std::string_view pattern, const std::string &localeName,
                               const std::string &timeZoneId);

// The time of day in the short style of the locale named `localeName` (for
// example "en_US" or "de_DE"), with a plain space where the locale data has a
// narrow no-break space: "3:13 PM", "15:13".
std::string formatTimeOfDay(TimePoint time, const std::string &localeName);

// The hour of a day (0 to 23) written with `pattern`, for example "3 PM" for "h a".
std::string formatHour(int hour, std::string_view pattern);

// The fixed, locale-independent form "2025-03-07 13:05:30 +0000" in UTC.
std::string utcDescription(TimePoint time);

// A day of the local (Gregorian) calendar.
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

// The local clock reading of a moment, whole seconds.
struct LocalDateTime
{
    LocalDay date;
    int hour = 0;   // 0 to 23
    int minute = 0; // 0 to 59
    int second = 0; // 0 to 60
};
LocalDateTime localDateTime(TimePoint time);

// The hour (0 to 23) of the local clock at `time`; nothing when it cannot be read.
std::optional<int> hourOfDay(TimePoint time);

// The start of the local day that holds `time` and the start of the next one;
// nothing when either cannot be computed.
std::optional<std::pair<TimePoint, TimePoint>> dayBounds(TimePoint time);

// `hour`:00:00 local time on the local day of `time`; nothing for an hour outside
// 0 to 23 or when it cannot be built.
std::optional<TimePoint> startOfHour(TimePoint time, int hour);

// The days of the month that holds `time`, in the user's calendar: the start of
// each day, and the weekday of the first (1 is Sunday, whatever the first day of
// the week). Nothing when the calendar cannot be built.
struct MonthDays
{
    int firstWeekday = 1;
    std::vector<TimePoint> days;
};
std::optional<MonthDays> monthDays(TimePoint time);

// `time` moved by `months` months of the user's calendar; nothing on failure.
std::optional<TimePoint> addingMonths(TimePoint time, int months);

} // namespace DateFormatting
