#include "App/Formatting.h"

#include "Platform/Core/DateFormatting.h"
#include "Platform/Core/DurationFormatting.h"

#include <QLocale>


namespace Formatting {

QString formatDuration(double seconds)
{
    return QString::fromStdString(DurationFormatting::minutesAndSeconds(seconds));
}

QString formatCount(long long count)
{
    return QLocale().toString(count);
}

QString formatTimeOfDay(std::chrono::system_clock::time_point time)
{
    return QString::fromStdString(DateFormatting::formatTimeOfDay(time, QLocale().name().toStdString()));
}

} // namespace Formatting
