#include "Platform/Core/DateFormatting.h"

#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <memory>
#include <mutex>

namespace DateFormatting {
namespace {

// The host's current time zone. ICU reads it into buffers of its own that
// every caller shares, so the views and the workers that format dates at the
// same time take turns.
icu::TimeZone *hostTimeZone()
{
    static std::mutex lock;
    const std::lock_guard guard(lock);
    return icu::TimeZone::detectHostTimeZone();
}

UDate toUDate(TimePoint time)
{
    return static_cast<UDate>(std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count());
}

TimePoint fromUDate(UDate date)
{
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double, std::milli>(date)));
}

std::string utf8(const icu::UnicodeString &text)
{
    std::string result;
    text.toUTF8String(result);
    return result;
}

// Which calendar a question is asked in. Days and hours are Gregorian, as the
// store's dates are; the month grid follows the user's own calendar.
enum class CalendarKind { gregorian, user };

// A calendar in the host's current time zone set to `time`; nothing when ICU
// cannot build one. Lenient, so that fields set out of range roll over.
std::unique_ptr<icu::Calendar> calendarAt(TimePoint time, CalendarKind kind = CalendarKind::gregorian)
{
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Calendar> calendar;
    if (kind == CalendarKind::gregorian)
        calendar = std::make_unique<icu::GregorianCalendar>(hostTimeZone(),
                                                            icu::Locale::getDefault(), status);
    else
        calendar.reset(icu::Calendar::createInstance(hostTimeZone(), icu::Locale::getDefault(),
                                                     status));
    if (!calendar || U_FAILURE(status))
        return nullptr;
    // Of a local time that occurs twice (the clocks go back), the first one.
    calendar->setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
    calendar->setTime(toUDate(time), status);
    if (U_FAILURE(status))
        return nullptr;
    return calendar;
}

std::optional<TimePoint> timeOf(const icu::Calendar &calendar)
{
    UErrorCode status = U_ZERO_ERROR;
    const UDate date = calendar.getTime(status);
    return U_SUCCESS(status) ? std::optional(fromUDate(date)) : std::nullopt;
}

LocalDay dayOf(const icu::Calendar &calendar)
{
    UErrorCode status = U_ZERO_ERROR;
    LocalDay day;
    day.year = calendar.get(UCAL_EXTENDED_YEAR, status);
    day.month = calendar.get(UCAL_MONTH, status) + 1;
    day.day = calendar.get(UCAL_DATE, status);
    return U_SUCCESS(status) ? day : LocalDay{};
}

// Moves the calendar to `hour`:00:00.000 of the local day it is set to.
void moveToHour(icu::Calendar &calendar, int hour)
{
    UErrorCode status = U_ZERO_ERROR;
    const int year = calendar.get(UCAL_EXTENDED_YEAR, status);
    const int month = calendar.get(UCAL_MONTH, status);
    const int date = calendar.get(UCAL_DATE, status);
    calendar.clear();
    calendar.set(UCAL_EXTENDED_YEAR, year);
    calendar.set(UCAL_MONTH, month);
    calendar.set(UCAL_DATE, date);
    calendar.set(UCAL_HOUR_OF_DAY, hour);
}

std::string formatWith(icu::DateFormat &formatter, TimePoint time, const icu::TimeZone *zone)
{
    formatter.adoptTimeZone(zone ? zone->clone() : hostTimeZone());
    icu::UnicodeString text;
    formatter.format(toUDate(time), text);
    return utf8(text);
}

std::string formatIn(TimePoint time, std::string_view pattern, const icu::Locale &locale,
                     const icu::TimeZone *zone = nullptr)
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString icuPattern =
        icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size())));
    icu::SimpleDateFormat formatter(icuPattern, locale, status);
    if (U_FAILURE(status))
        return {};
    return formatWith(formatter, time, zone);
}

} // namespace

std::string format(TimePoint time, std::string_view pattern)
{
    return formatIn(time, pattern, icu::Locale::getDefault());
}

std::optional<TimePoint> parse(std::string_view text, std::string_view pattern, const std::string &localeName,
                               const std::string &timeZoneId)
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString icuPattern =
        icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size())));
    icu::SimpleDateFormat formatter(icuPattern, icu::Locale(localeName.c_str()), status);
    if (U_FAILURE(status))
        return std::nullopt;
    formatter.setLenient(false);
    formatter.adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZoneId)));
    const icu::UnicodeString icuText =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    icu::ParsePosition position(0);
    const UDate date = formatter.parse(icuText, position);
    if (position.getErrorIndex() >= 0 || position.getIndex() != icuText.length())
        return std::nullopt;
    return fromUDate(date);
}

std::string formatTimeOfDay(TimePoint time, const std::string &localeName)
{
    std::unique_ptr<icu::DateFormat> formatter(
        icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, icu::Locale(localeName.c_str())));
    if (!formatter)
        return {};
    icu::UnicodeString text;
    formatter->adoptTimeZone(hostTimeZone());
    formatter->format(toUDate(time), text);
    text.findAndReplace(icu::UnicodeString(char16_t(0x202F)), icu::UnicodeString(u' '));
    return utf8(text);
}

std::string formatHour(int hour, std::string_view pattern)
{
    auto calendar = calendarAt(TimePoint{}, CalendarKind::user);
    if (!calendar)
        return std::to_string(hour);
    calendar->clear();
    calendar->set(UCAL_HOUR_OF_DAY, hour);
    const std::optional<TimePoint> moment = timeOf(*calendar);
    return moment ? format(*moment, pattern) : std::to_string(hour);
}

std::string utcDescription(TimePoint time)
{
    const std::unique_ptr<icu::TimeZone> utc(icu::TimeZone::createTimeZone("UTC"));
    // Whole seconds, as the text shows them, rounded toward the past.
    return formatIn(std::chrono::floor<std::chrono::seconds>(time), "yyyy-MM-dd HH:mm:ss '+0000'",
                    icu::Locale("en_US_POSIX"), utc.get());
}

LocalDay localDay(TimePoint time)
{
    const auto calendar = calendarAt(time);
    return calendar ? dayOf(*calendar) : LocalDay{};
}

LocalDay localDayAdding(TimePoint time, int days)
{
    const auto calendar = calendarAt(time);
    if (!calendar)
        return {};
    UErrorCode status = U_ZERO_ERROR;
    calendar->add(UCAL_DATE, days, status);
    return U_SUCCESS(status) ? dayOf(*calendar) : LocalDay{};
}

LocalDateTime localDateTime(TimePoint time)
{
    const auto calendar = calendarAt(std::chrono::floor<std::chrono::seconds>(time));
    if (!calendar)
        return {};
    UErrorCode status = U_ZERO_ERROR;
    LocalDateTime result;
    result.date = dayOf(*calendar);
    result.hour = calendar->get(UCAL_HOUR_OF_DAY, status);
    result.minute = calendar->get(UCAL_MINUTE, status);
    result.second = calendar->get(UCAL_SECOND, status);
    return U_SUCCESS(status) ? result : LocalDateTime{};
}

std::optional<int> hourOfDay(TimePoint time)
{
    const auto calendar = calendarAt(time);
    if (!calendar)
        return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    const int hour = calendar->get(UCAL_HOUR_OF_DAY, status);
    return U_SUCCESS(status) ? std::optional(hour) : std::nullopt;
}

std::optional<std::pair<TimePoint, TimePoint>> dayBounds(TimePoint time)
{
    auto calendar = calendarAt(time);
    if (!calendar)
        return std::nullopt;
    moveToHour(*calendar, 0);
    const std::optional<TimePoint> start = timeOf(*calendar);
    UErrorCode status = U_ZERO_ERROR;
    calendar->add(UCAL_DATE, 1, status);
    if (U_FAILURE(status))
        return std::nullopt;
    moveToHour(*calendar, 0);
    const std::optional<TimePoint> next = timeOf(*calendar);
    if (!start || !next)
        return std::nullopt;
    return std::pair{*start, *next};
}

std::optional<TimePoint> startOfHour(TimePoint time, int hour)
{
    if (hour < 0 || hour > 23)
        return std::nullopt;
    auto calendar = calendarAt(time);
    if (!calendar)
        return std::nullopt;
    moveToHour(*calendar, hour);
    return timeOf(*calendar);
}

std::optional<MonthDays> monthDays(TimePoint time)
{
    auto month = calendarAt(time, CalendarKind::user);
    if (!month)
        return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    const int dayCount = month->getActualMaximum(UCAL_DATE, status);
    month->set(UCAL_DATE, 1);
    month->set(UCAL_HOUR_OF_DAY, 0);
    month->set(UCAL_MINUTE, 0);
    month->set(UCAL_SECOND, 0);
    month->set(UCAL_MILLISECOND, 0);
    MonthDays result;
    result.firstWeekday = month->get(UCAL_DAY_OF_WEEK, status);
    if (U_FAILURE(status))
        return std::nullopt;
    for (int day = 1; day <= dayCount; ++day) {
        if (const std::optional<TimePoint> start = timeOf(*month))
            result.days.push_back(*start);
        UErrorCode addStatus = U_ZERO_ERROR;
        month->add(UCAL_DATE, 1, addStatus);
    }
    return result;
}

std::optional<TimePoint> addingMonths(TimePoint time, int months)
{
    auto calendar = calendarAt(time, CalendarKind::user);
    if (!calendar)
        return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    calendar->add(UCAL_MONTH, months, status);
    return U_SUCCESS(status) ? timeOf(*calendar) : std::nullopt;
}

} // namespace DateFormatting
