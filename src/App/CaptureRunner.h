#pragma once

#include "Capture/FrameOutcome.h"

#include <chrono>
#include <functional>

// What the central state needs of a capture scheduler: it runs from start() to
// stop(), calls onCapture on the main thread after each tick that obtained a
// frame, with what became of it, and can rebuild its screen stream after the
// system wakes.
class CaptureRunner
{
public:
    virtual ~CaptureRunner() = default;
    virtual void start(std::function<void(FrameOutcome)> onCapture) = 0;
    virtual void stop() = 0;
    virtual void restartStreamAfterWake() = 0;
    // After stop(): waits no longer than `deadline` for the work under way (a
    // tick's frame, a stream rebuild) and tells whether it has ended; when it
    // has not, the runner must not be destroyed, which would wait for it.
    virtual bool finishBy(std::chrono::steady_clock::time_point) { return true; }
};
