#include "Platform/Services/X11Connection.h"

#include <cstring>

std::shared_ptr<X11Connection> X11Connection::open(const std::string &display)
{
    int screenNumber = 0;
    X11ConnectionHandle connection(xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNumber));
    // A failed connection comes back as an object in an error state; the handle still releases it.
    if (!connection || xcb_connection_has_error(connection.get()))
        return nullptr;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
    for (int i = 0; i < screenNumber && it.rem; ++i)
        xcb_screen_next(&it);
    if (!it.rem)
        return nullptr;
    return std::shared_ptr<X11Connection>(new X11Connection(std::move(connection), it.data));
}

X11Connection::X11Connection(X11ConnectionHandle connection, xcb_screen_t *screen)
    : m_connection(std::move(connection)), m_screen(screen)
{
}

xcb_atom_t X11Connection::atom(const std::string &name)
{
    {
        std::lock_guard guard(m_atomLock);
        if (auto found = m_atoms.find(name); found != m_atoms.end())
            return found->second;
    }
    auto cookie = xcb_intern_atom(m_connection.get(), 0, std::uint16_t(name.size()), name.c_str());
    X11Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(m_connection.get(), cookie, nullptr));
    if (!reply)
        return XCB_ATOM_NONE;
    std::lock_guard guard(m_atomLock);
    m_atoms[name] = reply->atom;
    return reply->atom;
}

namespace {
// Titles and class names are short; 64 KiB (16384 units of 4 bytes) is ample.
constexpr std::uint32_t kPropertyLimit = 16384;

std::optional<X11Connection::Property> propertyReply(xcb_connection_t *connection, xcb_get_property_cookie_t cookie)
{
    // An error (a window that went away meanwhile) is an absent property.
    xcb_generic_error_t *error = nullptr;
    X11Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(connection, cookie, &error));
    X11Reply<xcb_generic_error_t> failure(error);
    if (!reply || reply->type == XCB_ATOM_NONE)
        return std::nullopt;
    X11Connection::Property result;
    result.type = reply->type;
    result.format = reply->format;
    const int length = xcb_get_property_value_length(reply.get());
    const auto *value = static_cast<const std::uint8_t *>(xcb_get_property_value(reply.get()));
    result.bytes.assign(value, value + length);
    return result;
}
} // namespace

std::optional<X11Connection::Property> X11Connection::property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type)
{
    if (window == XCB_WINDOW_NONE || name == XCB_ATOM_NONE)
        return std::nullopt;
    return propertyReply(m_connection.get(),
                         xcb_get_property(m_connection.get(), 0, window, name, type, 0, kPropertyLimit));
}

std::vector<std::optional<X11Connection::Property>>
X11Connection::properties(const std::vector<PropertyRequest> &requests)
{
    std::vector<std::optional<xcb_get_property_cookie_t>> cookies;
    cookies.reserve(requests.size());
    for (const PropertyRequest &request : requests) {
        if (request.window == XCB_WINDOW_NONE || request.name == XCB_ATOM_NONE)
            cookies.emplace_back();
        else
            cookies.emplace_back(xcb_get_property(m_connection.get(), 0, request.window, request.name, request.type,
                                                  0, kPropertyLimit));
    }
    std::vector<std::optional<Property>> answers;
    answers.reserve(requests.size());
    for (const auto &cookie : cookies)
        answers.push_back(cookie ? propertyReply(m_connection.get(), *cookie) : std::nullopt);
    return answers;
}

std::optional<std::uint32_t> X11Connection::cardinalProperty(xcb_window_t window, xcb_atom_t name, xcb_atom_t type)
{
    auto value = property(window, name, type);
    if (!value || value->format != 32 || value->bytes.size() < 4)
        return std::nullopt;
    std::uint32_t result = 0;
    std::memcpy(&result, value->bytes.data(), 4);
    return result;
}

bool X11Connection::hasExtension(xcb_extension_t *extension)
{
    const xcb_query_extension_reply_t *data = xcb_get_extension_data(m_connection.get(), extension);
    return data && data->present;
}

std::optional<xcb_window_t> X11Connection::activeWindow()
{
    auto window = cardinalProperty(root(), atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
    if (!window || *window == XCB_WINDOW_NONE)
        return std::nullopt;
    return xcb_window_t(*window);
}

bool X11Connection::isShown(xcb_window_t window)
{
    if (window == XCB_WINDOW_NONE)
        return false;
    xcb_generic_error_t *error = nullptr;
    X11Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
        m_connection.get(), xcb_get_window_attributes(m_connection.get(), window), &error));
    X11Reply<xcb_generic_error_t> failure(error);
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
        return false;
    const xcb_atom_t netState = atom("_NET_WM_STATE");
    const auto answers = properties({{window, atom("WM_STATE"), XCB_ATOM_ANY}, {window, netState, XCB_ATOM_ATOM}});
    // WM_STATE starts with the ICCCM state: 0 withdrawn, 1 normal, 3 iconic.
    constexpr std::uint32_t normalState = 1;
    if (const auto &wmState = answers[0]; wmState && wmState->format == 32 && wmState->bytes.size() >= 4) {
        std::uint32_t state = 0;
        std::memcpy(&state, wmState->bytes.data(), 4);
        if (state != normalState)
            return false;
    }
    if (const auto &states = answers[1]; states && states->format == 32) {
        const xcb_atom_t hidden = atom("_NET_WM_STATE_HIDDEN");
        for (std::size_t at = 0; at + 4 <= states->bytes.size(); at += 4) {
            xcb_atom_t state = XCB_ATOM_NONE;
            std::memcpy(&state, states->bytes.data() + at, 4);
            if (state == hidden)
                return false;
        }
    }
    return true;
}

std::optional<X11Connection::Point> X11Connection::windowCentre(xcb_window_t window)
{
    X11Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(m_connection.get(), xcb_get_geometry(m_connection.get(), window), nullptr));
    if (!geometry)
        return std::nullopt;
    X11Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
        m_connection.get(), xcb_translate_coordinates(m_connection.get(), window, root(), 0, 0), nullptr));
    if (!origin)
        return std::nullopt;
    return Point{origin->dst_x + geometry->width / 2, origin->dst_y + geometry->height / 2};
}
