#include "Platform/Services/DisplayAccess.h"

#include "Platform/Services/X11Connection.h"

namespace DisplayAccess {

bool canConnect()
{
    return X11Connection::open() != nullptr;
}

bool canReadScreen()
{
    const std::shared_ptr<X11Connection> connection = X11Connection::open();
    if (!connection)
        return false;
    xcb_connection_t *raw = connection->raw();
    const xcb_get_image_cookie_t cookie =
        xcb_get_image(raw, XCB_IMAGE_FORMAT_Z_PIXMAP, connection->root(), 0, 0, 1, 1, ~0u);
    const X11Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(raw, cookie, nullptr));
    return reply != nullptr;
}

} // namespace DisplayAccess
