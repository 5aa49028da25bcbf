#include "App/PermissionsManager.h"

#include "Platform/Console.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace {
struct ConnectionCloser
{
    void operator()(xcb_connection_t *connection) const { xcb_disconnect(connection); }
};
struct ReplyFree
{
    void operator()(void *reply) const { std::free(reply); }
};
} // namespace

PermissionsManager &PermissionsManager::shared()
{
    static PermissionsManager manager;
    return manager;
}

bool PermissionsManager::checkScreenRecordingPermission()
{
    int screenNumber = 0;
    std::unique_ptr<xcb_connection_t, ConnectionCloser> connection(xcb_connect(nullptr, &screenNumber));
    if (!connection || xcb_connection_has_error(connection.get()))
        return false;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
    for (int i = 0; i < screenNumber && screens.rem; ++i)
        xcb_screen_next(&screens);
    if (!screens.rem)
        return false;
    // One pixel of the root window: the same request the capture path makes.
    const xcb_get_image_cookie_t cookie =
        xcb_get_image(connection.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, screens.data->root, 0, 0, 1, 1, ~0u);
    std::unique_ptr<xcb_get_image_reply_t, ReplyFree> reply(xcb_get_image_reply(connection.get(), cookie, nullptr));
    return reply != nullptr;
}

void PermissionsManager::requestScreenRecordingPermission()
{
    Console::log("PermissionsManager",
                 "Screen capture needs an X11 display that Lumora can read; start Lumora inside the desktop session "
                 "(DISPLAY must be set)");
}
