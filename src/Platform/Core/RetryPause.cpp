#include "Platform/Core/RetryPause.h"

#include <algorithm>
#include <cstdint>

namespace RetryPause {

std::chrono::seconds after(int failures)
{
    std::chrono::seconds pause = first;
    for (int failure = 1; failure < failures && pause < longest; ++failure)
        pause *= 2;
    return std::min(pause, longest);
}

std::string shown(std::chrono::nanoseconds pause)
{
    const auto seconds = std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::seconds>(pause).count());
    if (seconds < 120)
        return std::to_string(seconds) + " s";
    if (seconds < 2 * 3600) {
        if (seconds % 60 == 0)
            return std::to_string(seconds / 60) + " min";
        return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s";
    }
    // Longer pauses in hours and whole minutes, rounded up so that the pause
    // is never said shorter than it is.
    const auto minutes = (seconds + 59) / 60;
    if (minutes % 60 == 0)
        return std::to_string(minutes / 60) + " h";
    return std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) + " min";
}

} // namespace RetryPause
