#include "Capture/CaptureTickGate.h"

CaptureTickGate::Decision CaptureTickGate::begin(Clock::SteadyTime now)
{
    if (inFlight && startedAt && now - *startedAt <= hangTimeout)
        return Decision{Decision::skip, 0};
    const bool hung = inFlight;
    inFlight = true;
    startedAt = now;
    ++generation;
    return Decision{hung ? Decision::recover : Decision::start, generation};
}

void CaptureTickGate::end(std::int64_t tickGeneration)
{
    if (tickGeneration != generation)
        return;
    inFlight = false;
    startedAt.reset();
}
