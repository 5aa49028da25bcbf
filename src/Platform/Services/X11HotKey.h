#pragma once

#include <cstdint>
#include <functional>
#include <memory>

class QSocketNotifier;
class X11Connection;

// A system-wide key combination grabbed on the X display's root window through a
// connection of its own. The grab covers the combination with and without Caps
// Lock and Num Lock, so that those locks do not stop it. Presses are read on the
// thread that grabbed (it needs an event loop) and run `onPress` there. The grab
// ends when the object is destroyed.
class X11HotKey
{
public:
    // X11 modifier masks.
    static constexpr std::uint16_t shiftMask = 1 << 0;
    static constexpr std::uint16_t controlMask = 1 << 2;
    static constexpr std::uint16_t altMask = 1 << 3; // Mod1

    enum class Error {
        noDisplay,      // no X display could be opened
        unknownKey,     // the keyboard has no key for the key symbol
        alreadyGrabbed, // another program holds the combination (BadAccess)
        grabFailed,     // the server refused the grab for another reason
    };
    static const char *describe(Error error);

    // Nothing when the grab failed; `error` then says why.
    static std::unique_ptr<X11HotKey> grab(std::uint32_t keysym, std::uint16_t modifiers, std::function<void()> onPress,
                                           Error *error = nullptr);
    ~X11HotKey();
    X11HotKey(const X11HotKey &) = delete;
    X11HotKey &operator=(const X11HotKey &) = delete;

private:
    X11HotKey(std::shared_ptr<X11Connection> connection, std::uint32_t root, std::uint8_t keycode, std::uint16_t modifiers,
              std::uint16_t ignoredMask, std::function<void()> onPress);
    void readEvents();

    std::shared_ptr<X11Connection> m_connection; // ours alone: its events are the key presses
    std::uint32_t m_root;
    std::uint8_t m_keycode;
    std::uint16_t m_modifiers;
    std::uint16_t m_ignoredMask; // Caps Lock and Num Lock
    std::function<void()> m_onPress;
    std::unique_ptr<QSocketNotifier> m_notifier;
};
