#pragma once

// A stretch of a track, in seconds from its start.
struct TimeSpan
{
    double start = 0;
    double end = 0;

    bool operator==(const TimeSpan &) const = default;
};
