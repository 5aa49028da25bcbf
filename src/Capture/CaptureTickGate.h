#pragma once

#include "Platform/Core/Clock.h"

#include <chrono>
#include <cstdint>
#include <optional>

// Admits at most one capture tick at a time and declares a tick that has run
// for more than the hang timeout hung. Used on the main thread only.
struct CaptureTickGate
{
    struct Decision
    {
        enum Kind { start, recover, skip };
        Kind kind = skip;
        std::int64_t generation = 0; // the admitted tick's number (start and recover)
    };

    std::chrono::duration<double> hangTimeout{30.0};
    bool inFlight = false;
    std::optional<Clock::SteadyTime> startedAt;
    std::int64_t generation = 0;

    Decision begin(Clock::SteadyTime now);
    // The end of the tick numbered `tickGeneration`: frees the gate unless a
    // recovery has admitted a newer tick meanwhile.
    void end(std::int64_t tickGeneration);
};
