#include "App/GlobalHotKey.h"

#include "Platform/Core/Console.h"
#include "Platform/Services/X11HotKey.h"

#include <optional>
#include <string>

namespace {

// The letter keys of the virtual-key encoding, by key code.
constexpr char letterKeys[] = {'a', 's', 'd', 'f', 'h', 'g', 'z', 'x', 'c', 'v', 0,   'b', 'q', 'w', 'e', 'r',
                               'y', 't', 0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   'o',
                               'u', 0,   'i', 'p', 0,   'l', 'j', 0,   'k', 0,   0,   0,   0,   'n', 'm'};

std::optional<char> letterFor(std::uint32_t keyCode)
{
    if (keyCode >= sizeof letterKeys || !letterKeys[keyCode])
        return std::nullopt;
    return letterKeys[keyCode];
}

std::uint16_t x11Modifiers(std::uint32_t modifiers)
{
    std::uint16_t mask = 0;
    if (modifiers & (GlobalHotKey::cmdKey | GlobalHotKey::controlKey))
        mask |= X11HotKey::controlMask;
    if (modifiers & GlobalHotKey::optionKey)
        mask |= X11HotKey::altMask;
    if (modifiers & GlobalHotKey::shiftKey)
        mask |= X11HotKey::shiftMask;
    return mask;
}

} // namespace

std::string GlobalHotKey::describe(std::uint32_t keyCode, std::uint32_t modifiers)
{
    const std::optional<char> letter = letterFor(keyCode);
    if (!letter)
        return {};
    const std::uint16_t mask = x11Modifiers(modifiers);
    std::string text;
    if (mask & X11HotKey::controlMask)
        text += "Ctrl+";
    if (mask & X11HotKey::altMask)
        text += "Alt+";
    if (mask & X11HotKey::shiftMask)
        text += "Shift+";
    return text + static_cast<char>(*letter - 'a' + 'A');
}

std::unique_ptr<GlobalHotKey> GlobalHotKey::create(std::uint32_t keyCode, std::uint32_t modifiers,
                                                   std::function<void()> action)
{
    const std::optional<char> letter = letterFor(keyCode);
    if (!letter) {
        Console::log("GlobalHotKey", "Key code " + std::to_string(keyCode) + " is not supported");
        return nullptr;
    }
    std::unique_ptr<GlobalHotKey> hotKey(new GlobalHotKey);
    hotKey->m_action = std::move(action);
    GlobalHotKey *self = hotKey.get();
    X11HotKey::Error error = X11HotKey::Error::grabFailed;
    // Latin letters' key symbols are their lower-case character codes.
    hotKey->m_hotKey = X11HotKey::grab(static_cast<std::uint32_t>(*letter), x11Modifiers(modifiers),
                                       [self] { self->m_action(); }, &error);
    if (!hotKey->m_hotKey) {
        Console::log("GlobalHotKey", describe(keyCode, modifiers) + " could not be registered: " +
                                         X11HotKey::describe(error));
        return nullptr;
    }
    return hotKey;
}

GlobalHotKey::~GlobalHotKey() = default;
