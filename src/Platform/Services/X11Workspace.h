#pragma once

#include "Platform/Services/AppIdentifiers.h"
#include "Platform/Services/Workspace.h"
#include "Platform/Services/X11Connection.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// The frontmost application and window titles of an X11 desktop, read from the
// EWMH properties the window manager keeps (_NET_ACTIVE_WINDOW, _NET_WM_NAME or
// else WM_NAME, WM_CLASS, _NET_WM_PID) and the MIT-SCREEN-SAVER state.
class X11Workspace : public Workspace
{
public:
    // `display` is an X display name; the DISPLAY variable when empty.
    explicit X11Workspace(std::string display = {});

    std::optional<RunningApplication> frontmostApplication() override;
    std::optional<std::string> focusedWindowTitle(const RunningApplication &application) override;
    // The windows of _NET_CLIENT_LIST in its order, each with its application's
    // identifier (our own process's windows are "com.lumora.Lumora") and title.
    // One round trip to the server for the properties of all windows.
    std::vector<ClientWindow> clientWindows() override;

    // The title of one window; nothing when it has none or it is empty.
    std::optional<std::string> windowTitle(xcb_window_t window);
    // Whether the X screen saver is showing.
    bool isScreenSaverActive();

private:
    std::shared_ptr<X11Connection> connection();
    std::optional<AppIdentifiers::Identity> identify(const std::string &instance, const std::string &windowClass);

    std::string m_display;
    std::mutex m_lock; // guards m_connection and m_identities
    std::shared_ptr<X11Connection> m_connection;
    std::map<std::pair<std::string, std::string>, std::optional<AppIdentifiers::Identity>> m_identities;
};
