#include "Platform/Services/X11HotKey.h"

#include "Platform/Services/X11Connection.h"

#include <QSocketNotifier>

#include <algorithm>
#include <optional>
#include <vector>

namespace {

constexpr std::uint32_t numLockKeysym = 0xff7f;
constexpr std::uint8_t badAccess = 10;
constexpr std::uint16_t defaultNumLockMask = XCB_MOD_MASK_2;

// The first key code whose unshifted or shifted symbol is `keysym`; 0 when none.
std::uint8_t keycodeFor(xcb_connection_t *connection, std::uint32_t keysym)
{
    const xcb_setup_t *setup = xcb_get_setup(connection);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    X11Reply<xcb_get_keyboard_mapping_reply_t> mapping(xcb_get_keyboard_mapping_reply(
        connection, xcb_get_keyboard_mapping(connection, setup->min_keycode, count), nullptr));
    if (!mapping)
        return 0;
    const xcb_keysym_t *symbols = xcb_get_keyboard_mapping_keysyms(mapping.get());
    const int perCode = mapping->keysyms_per_keycode;
    for (int code = 0; code < count; ++code) {
        for (int column = 0; column < std::min(perCode, 2); ++column) {
            if (symbols[code * perCode + column] == keysym)
                return static_cast<std::uint8_t>(setup->min_keycode + code);
        }
    }
    return 0;
}

// The modifier mask that Num Lock sets on this keyboard (usually Mod2).
std::uint16_t numLockMask(xcb_connection_t *connection)
{
    const std::uint8_t numLock = keycodeFor(connection, numLockKeysym);
    X11Reply<xcb_get_modifier_mapping_reply_t> mapping(
        xcb_get_modifier_mapping_reply(connection, xcb_get_modifier_mapping(connection), nullptr));
    if (!numLock || !mapping)
        return defaultNumLockMask;
    const xcb_keycode_t *codes = xcb_get_modifier_mapping_keycodes(mapping.get());
    const int perModifier = mapping->keycodes_per_modifier;
    for (int modifier = 0; modifier < 8; ++modifier) {
        for (int i = 0; i < perModifier; ++i) {
            if (codes[modifier * perModifier + i] == numLock)
                return static_cast<std::uint16_t>(1 << modifier);
        }
    }
    return defaultNumLockMask;
}

std::vector<std::uint16_t> lockVariants(std::uint16_t modifiers, std::uint16_t numLock)
{
    return {modifiers, static_cast<std::uint16_t>(modifiers | XCB_MOD_MASK_LOCK),
            static_cast<std::uint16_t>(modifiers | numLock),
            static_cast<std::uint16_t>(modifiers | XCB_MOD_MASK_LOCK | numLock)};
}

} // namespace

const char *X11HotKey::describe(Error error)
{
    switch (error) {
    case Error::noDisplay:
        return "no X display could be opened";
    case Error::unknownKey:
        return "the keyboard has no such key";
    case Error::alreadyGrabbed:
        return "another program holds the key combination";
    case Error::grabFailed:
        return "the X server refused the key grab";
    }
    return "unknown error";
}

std::unique_ptr<X11HotKey> X11HotKey::grab(std::uint32_t keysym, std::uint16_t modifiers, std::function<void()> onPress,
                                           Error *error)
{
    auto fail = [error](Error reason) {
        if (error)
            *error = reason;
        return nullptr;
    };
    std::shared_ptr<X11Connection> connection = X11Connection::open();
    if (!connection)
        return fail(Error::noDisplay);
    const xcb_window_t root = connection->root();

    const std::uint8_t keycode = keycodeFor(connection->raw(), keysym);
    if (!keycode)
        return fail(Error::unknownKey);
    const std::uint16_t numLock = numLockMask(connection->raw());

    // Every variant must be ours; grabs already made end with the connection.
    std::vector<xcb_void_cookie_t> cookies;
    for (std::uint16_t variant : lockVariants(modifiers, numLock))
        cookies.push_back(xcb_grab_key_checked(connection->raw(), 1, root, variant, keycode, XCB_GRAB_MODE_ASYNC,
                                               XCB_GRAB_MODE_ASYNC));
    std::optional<Error> refused;
    for (const xcb_void_cookie_t &cookie : cookies) {
        X11Reply<xcb_generic_error_t> answer(xcb_request_check(connection->raw(), cookie));
        if (answer && !refused)
            refused = answer->error_code == badAccess ? Error::alreadyGrabbed : Error::grabFailed;
    }
    if (refused)
        return fail(*refused);

    return std::unique_ptr<X11HotKey>(new X11HotKey(std::move(connection), root, keycode, modifiers,
                                                    static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK | numLock),
                                                    std::move(onPress)));
}

X11HotKey::X11HotKey(std::shared_ptr<X11Connection> connection, std::uint32_t root, std::uint8_t keycode, std::uint16_t modifiers,
                     std::uint16_t ignoredMask, std::function<void()> onPress)
    : m_connection(std::move(connection)), m_root(root), m_keycode(keycode), m_modifiers(modifiers),
      m_ignoredMask(ignoredMask), m_onPress(std::move(onPress))
{
    m_notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(m_connection->raw()), QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { readEvents(); });
    // Events that arrived while the grab was answered are already queued.
    readEvents();
}

X11HotKey::~X11HotKey()
{
    m_notifier.reset();
    for (std::uint16_t variant : lockVariants(m_modifiers, static_cast<std::uint16_t>(m_ignoredMask & ~XCB_MOD_MASK_LOCK)))
        xcb_ungrab_key(m_connection->raw(), m_keycode, m_root, variant);
    xcb_flush(m_connection->raw());
}

void X11HotKey::readEvents()
{
    while (X11Reply<xcb_generic_event_t> event{xcb_poll_for_event(m_connection->raw())}) {
        if ((event->response_type & 0x7f) != XCB_KEY_PRESS)
            continue;
        const auto *press = reinterpret_cast<const xcb_key_press_event_t *>(event.get());
        if (press->detail == m_keycode && (press->state & ~m_ignoredMask & 0xff) == m_modifiers && m_onPress)
            m_onPress();
    }
    // A broken connection would wake the notifier for ever.
    if (xcb_connection_has_error(m_connection->raw()))
        m_notifier->setEnabled(false);
}
