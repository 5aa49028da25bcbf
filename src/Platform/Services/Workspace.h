#pragma once

#include "Platform/Services/ClientWindow.h"
#include "Platform/Services/RunningApplication.h"

#include <optional>
#include <string>
#include <vector>

// The desktop's applications as far as the capture tick needs them.
class Workspace
{
public:
    virtual ~Workspace() = default;
    // The application in front (the screen saver's identifier while it runs);
    // nothing when no window is active, or the one named active is closed or hidden.
    virtual std::optional<RunningApplication> frontmostApplication() = 0;
    // The title of the application's focused window, else of whatever window is
    // active now; nothing when neither has a non-empty title.
    virtual std::optional<std::string> focusedWindowTitle(const RunningApplication &application) = 0;
    // The top-level windows of every application, in the window manager's
    // order; none where the desktop cannot list them.
    virtual std::vector<ClientWindow> clientWindows() { return {}; }
};
