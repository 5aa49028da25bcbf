#include "Platform/DateFormatting.h"

#include <unicode/calendar.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <memory>

namespace DateFormatting {
namespace {

UDate toUDate(TimePoint time)
{
    return static_cast<UDate>(std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count());
}

// A calendar in the host's current time zone, read afresh so that a changed TZ
// is honoured; nothing when ICU cannot build one.
std::unique_ptr<icu::Calendar> localCalendar(TimePoint time)
{
    UErrorCode status = U_ZERO_ERROR;
    auto calendar = std::make_unique<icu::GregorianCalendar>(icu::TimeZone::detectHostTimeZone(),
                                                             icu::Locale::getDefault(), status);
    if (U_FAILURE(status))
        return nullptr;
    calendar->setTime(toUDate(time), status);
    if (U_FAILURE(status))
        return nullptr;
    return calendar;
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

} // namespace

std::string format(TimePoint time, std::string_view pattern)
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString icuPattern =
        icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size())));
    icu::SimpleDateFormat formatter(icuPattern, icu::Locale::getDefault(), status);
    if (U_FAILURE(status))
        return {};
    formatter.adoptTimeZone(icu::TimeZone::detectHostTimeZone());
    icu::UnicodeString text;
    formatter.format(toUDate(time), text);
    std::string utf8;
    text.toUTF8String(utf8);
    return utf8;
}

LocalDay localDay(TimePoint time)
{
    const auto calendar = localCalendar(time);
    return calendar ? dayOf(*calendar) : LocalDay{};
}

LocalDay localDayAdding(TimePoint time, int days)
{
    const auto calendar = localCalendar(time);
    if (!calendar)
        return {};
    UErrorCode status = U_ZERO_ERROR;
    calendar->add(UCAL_DATE, days, status);
    return U_SUCCESS(status) ? dayOf(*calendar) : LocalDay{};
}

} // namespace DateFormatting
