#pragma once

#include <functional>

// What the central state needs of a capture scheduler: it runs from start() to
// stop(), calls onCapture on the main thread after each tick that obtained a
// frame, and can rebuild its screen stream after the system wakes.
class CaptureRunner
{
public:
    virtual ~CaptureRunner() = default;
    virtual void start(std::function<void()> onCapture) = 0;
    virtual void stop() = 0;
    virtual void restartStreamAfterWake() = 0;
};
