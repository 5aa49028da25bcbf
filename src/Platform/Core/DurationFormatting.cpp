#include "Platform/Core/DurationFormatting.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace DurationFormatting {

std::string minutesAndSeconds(double seconds)
{
    // Far beyond any recording; keeps the conversion to an integer defined.
    constexpr double longest = 1e15;
    const long long whole = std::isfinite(seconds) && seconds > 0 ? static_cast<long long>(std::min(seconds, longest)) : 0;
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    return text;
}

} // namespace DurationFormatting
