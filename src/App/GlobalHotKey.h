#pragma once

#include <cstdint>
#include <functional>
#include <memory>

class X11HotKey;

// One system-wide hot key, registered for as long as the object lives. Key codes
// and modifiers use the classic virtual-key encoding (key code 1 is S; command
// 0x100, option 0x800), which maps to the X keyboard with command as Ctrl and
// option as Alt.
class GlobalHotKey
{
public:
    static constexpr std::uint32_t cmdKey = 0x100;
    static constexpr std::uint32_t shiftKey = 0x200;
    static constexpr std::uint32_t optionKey = 0x800;
    static constexpr std::uint32_t controlKey = 0x1000;

    // Nothing when the key could not be registered (taken by another program, no
    // display, a key code it does not know); the reason goes to the log. The
    // action runs on the thread that registered, which must run an event loop.
    static std::unique_ptr<GlobalHotKey> create(std::uint32_t keyCode, std::uint32_t modifiers,
                                                std::function<void()> action);
    ~GlobalHotKey();
    GlobalHotKey(const GlobalHotKey &) = delete;
    GlobalHotKey &operator=(const GlobalHotKey &) = delete;

    // The combination as the user reads it, for example "Ctrl+Alt+S"; empty for
    // an unknown key code.
    static std::string describe(std::uint32_t keyCode, std::uint32_t modifiers);

private:
    GlobalHotKey() = default;

    std::unique_ptr<X11HotKey> m_hotKey;
    std::function<void()> m_action;
};
