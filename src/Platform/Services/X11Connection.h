#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <xcb/xcb.h>

// Replies and errors from XCB are malloc'ed by the library and released with free().
struct X11FreeDeleter
{
    void operator()(void *pointer) const { std::free(pointer); }
};
template <typename T>
using X11Reply = std::unique_ptr<T, X11FreeDeleter>;

struct X11Disconnect
{
    void operator()(xcb_connection_t *connection) const { xcb_disconnect(connection); }
};
using X11ConnectionHandle = std::unique_ptr<xcb_connection_t, X11Disconnect>;

// One connection to the X server. XCB connections are thread-safe, so one
// connection may serve the capture thread and the window queries at once.
class X11Connection
{
public:
    // Connects to `display` (the DISPLAY variable when empty); nothing when the
    // server cannot be reached.
    static std::shared_ptr<X11Connection> open(const std::string &display = {});

    X11Connection(const X11Connection &) = delete;
    X11Connection &operator=(const X11Connection &) = delete;

    xcb_connection_t *raw() const { return m_connection.get(); }
    xcb_screen_t *screen() const { return m_screen; }
    xcb_window_t root() const { return m_screen->root; }
    // True once the server has gone away; the connection is unusable then.
    bool hasError() const { return xcb_connection_has_error(m_connection.get()) != 0; }

    // Interned atoms are cached; XCB_ATOM_NONE when the server does not answer.
    xcb_atom_t atom(const std::string &name);

    // A window property read whole, with its actual type; nothing when it is absent.
    struct Property
    {
        xcb_atom_t type = XCB_ATOM_NONE;
        int format = 0;
        std::vector<std::uint8_t> bytes;
    };
    std::optional<Property> property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type = XCB_ATOM_ANY);
    std::optional<std::uint32_t> cardinalProperty(xcb_window_t window, xcb_atom_t name, xcb_atom_t type);
    // Many properties at once: every request is sent before the first reply is
    // read, so the whole batch costs one round trip. Answers in request order.
    struct PropertyRequest
    {
        xcb_window_t window = XCB_WINDOW_NONE;
        xcb_atom_t name = XCB_ATOM_NONE;
        xcb_atom_t type = XCB_ATOM_ANY;
    };
    std::vector<std::optional<Property>> properties(const std::vector<PropertyRequest> &requests);

    // Whether the server offers an extension (cached by XCB).
    bool hasExtension(xcb_extension_t *extension);

    // The window that the window manager reports as active (_NET_ACTIVE_WINDOW);
    // nothing when there is none.
    std::optional<xcb_window_t> activeWindow();
    // Whether a window is on the screen: it still exists, it and the windows it
    // lies in are mapped, and the window manager keeps it neither withdrawn,
    // iconic nor hidden. A window manager may go on naming a window as active
    // after it has been closed or hidden.
    bool isShown(xcb_window_t window);
    // The centre of a window in root coordinates; nothing when it is gone.
    struct Point
    {
        int x = 0;
        int y = 0;
    };
    std::optional<Point> windowCentre(xcb_window_t window);

private:
    X11Connection(X11ConnectionHandle connection, xcb_screen_t *screen);

    X11ConnectionHandle m_connection;
    xcb_screen_t *m_screen;
    std::mutex m_atomLock; // guards m_atoms
    std::unordered_map<std::string, xcb_atom_t> m_atoms;
};
