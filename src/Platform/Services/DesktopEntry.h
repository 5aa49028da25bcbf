#pragma once

#include <filesystem>
#include <optional>
#include <string>

// One XDG desktop entry (a ".desktop" file), read through GLib's key-file parser
// so that escapes and localised keys follow the freedesktop rules.
struct DesktopEntry
{
    std::string type; // "Application", "Link", "Directory"
    std::optional<std::string> name; // Name, localised for the current locale
    std::string icon;           // Icon: a theme name or an absolute file path; empty when absent
    std::string startupWMClass; // StartupWMClass; empty when absent
    bool hidden = false;        // Hidden=true: the entry counts as deleted
    bool noDisplay = false;     // NoDisplay=true: not shown in menus

    // Nothing when the file cannot be read or has no [Desktop Entry] group.
    static std::optional<DesktopEntry> read(const std::filesystem::path &file);

    // The desktop-file id of `file` found below the applications folder `root`:
    // its relative path with '/' turned into '-' and ".desktop" removed
    // ("kde4/okular.desktop" is "kde4-okular").
    static std::string idFor(const std::filesystem::path &file, const std::filesystem::path &root);
};
