#include "Storage/LocalCalendar.h"

#include "Platform/Core/DateFormatting.h"

namespace LocalCalendar {

std::optional<std::pair<Date, Date>> dayBounds(Date date)
{
    return DateFormatting::dayBounds(date);
}

std::optional<Date> startOfHour(Date date, int hour)
{
    return DateFormatting::startOfHour(date, hour);
}

} // namespace LocalCalendar
