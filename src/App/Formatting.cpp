#include "App/Formatting.h"

#include <QDateTime>
#include <QLocale>

#include <cmath>

namespace Formatting {

QString formatDuration(double seconds)
{
    // Far beyond any recording; keeps the cast to an integer defined.
    constexpr double longest = 1e15;
    const long long whole = std::isfinite(seconds) && seconds > 0 ? static_cast<long long>(std::min(seconds, longest)) : 0;
    return QStringLiteral("%1:%2").arg(whole / 60).arg(whole % 60, 2, 10, QLatin1Char('0'));
}

QString formatCount(long long count)
{
    return QLocale().toString(count);
}

QString formatTimeOfDay(std::chrono::system_clock::time_point time)
{
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    const QTime local = QDateTime::fromMSecsSinceEpoch(milliseconds).time();
    // Locale data may put a narrow no-break space before AM/PM; shown text uses a plain one.
    return QLocale().toString(local, QLocale::ShortFormat).replace(QChar(0x202F), QLatin1Char(' '));
}

} // namespace Formatting
