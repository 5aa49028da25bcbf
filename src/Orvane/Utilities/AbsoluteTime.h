#pragma once

#include <chrono>

// Seconds since 1 January 2001 (UTC), the engine's clock for points in time
// such as the start of a pipeline and the first token of a window.
inline double currentAbsoluteTime()
{
    constexpr double unixToReference = 978'307'200.0;
    const auto sinceUnix = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(sinceUnix).count() - unixToReference;
}
