#pragma once

#include "Platform/Core/FailureCause.h"
#include "Platform/Media/Image.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// One display that can be captured, in the desktop's coordinates.
struct ScreenDisplay
{
    std::uint32_t displayID = 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// A failure of the screen source; what() is the text shown in log lines.
// Its cause is the system's unless the thrower says otherwise: the X display
// that failed or refused now may answer later.
class ScreenSourceError : public CausedError
{
public:
    explicit ScreenSourceError(const std::string &what, FailureCause cause = FailureCause::system)
        : CausedError(what, cause)
    {
    }
};

struct DisplayStreamConfiguration
{
    int width = 0;
    int height = 0;
    // At most one frame per interval is delivered.
    std::chrono::milliseconds minimumFrameInterval{1000};
    // Frames the source may hold before the handler takes them.
    int queueDepth = 3;
};

// A video stream of one display. Frames and the stop error are delivered on the
// stream's own thread.
class DisplayStream
{
public:
    virtual ~DisplayStream() = default;
    // Starts delivering frames; throws ScreenSourceError when it cannot.
    virtual void startCapture() = 0;
    // Stops delivering frames; waits until no handler runs any more. Never called
    // from a handler, nor the stream destroyed there.
    virtual void stopCapture() = 0;
};

// The screens of the desktop and their streams.
class ScreenSource
{
public:
    using FrameHandler = std::function<void(Image frame)>;
    using ErrorHandler = std::function<void(const std::string &description)>;

    virtual ~ScreenSource() = default;

    // The displays that can be captured; throws ScreenSourceError when the
    // screen cannot be captured at all.
    virtual std::vector<ScreenDisplay> shareableDisplays() = 0;
    // The display holding the window with keyboard focus; nothing when unknown.
    virtual std::optional<std::uint32_t> mainScreenDisplayID() = 0;
    // A stream of `display`, not started. Throws ScreenSourceError.
    virtual std::unique_ptr<DisplayStream> makeStream(const ScreenDisplay &display,
                                                      const DisplayStreamConfiguration &configuration,
                                                      FrameHandler onFrame, ErrorHandler onError) = 0;
};
