#include "Platform/Core/ByteCountFormatter.h"

#include <QLocale>

#include <array>
#include <cmath>
#include <cstdlib>

namespace ByteCountFormatter {

namespace {

struct UnitStyle
{
    Unit unit;
    double size;
    int fractionDigits;
    const char *name;
};

constexpr std::array<UnitStyle, 5> units{{
    {bytes, 1.0, 0, "bytes"},
    {kilobytes, 1e3, 0, "KB"},
    {megabytes, 1e6, 1, "MB"},
    {gigabytes, 1e9, 2, "GB"},
    {terabytes, 1e12, 2, "TB"},
}};

double rounded(double value, int fractionDigits)
{
    const double scale = std::pow(10.0, fractionDigits);
    return std::round(value * scale) / scale;
}

} // namespace

std::string fileString(std::int64_t byteCount, unsigned allowedUnits)
{
    if ((allowedUnits & allUnits) == 0)
        allowedUnits = allUnits;
    const double magnitude = std::abs(double(byteCount));

    // The largest allowed unit that the size fills at least once, else the smallest allowed.
    std::size_t chosen = units.size();
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (!(allowedUnits & units[i].unit))
            continue;
        if (chosen == units.size() || magnitude >= units[i].size)
            chosen = i;
    }
    double value = rounded(magnitude / units[chosen].size, units[chosen].fractionDigits);
    // Rounding can reach the next unit (999,960 bytes are "1 MB", not "1,000 KB").
    for (std::size_t next = chosen + 1; next < units.size() && value >= 1000.0; ++next) {
        if (!(allowedUnits & units[next].unit))
            continue;
        chosen = next;
        value = rounded(magnitude / units[chosen].size, units[chosen].fractionDigits);
    }

    const UnitStyle &style = units[chosen];
    QString number = QLocale().toString(byteCount < 0 ? -value : value, 'f', QLocale::FloatingPointShortest);
    std::string name = style.name;
    if (style.unit == bytes && value == 1.0)
        name = "byte";
    return number.toStdString() + " " + name;
}

std::string fileString(std::int64_t byteCount, unsigned allowedUnits, ZeroStyle zero)
{
    if (byteCount == 0 && zero == ZeroStyle::words)
        return "Zero KB";
    return fileString(byteCount, allowedUnits);
}

} // namespace ByteCountFormatter
