#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The one table that turns what an X11 window says about its application
// (WM_CLASS instance and class) into the identifier and name the program
// compares applications by. Well-known applications keep the identifiers the
// rest of the program names; any other application is known by its desktop-entry
// id (for example "org.gnome.Terminal"), found through StartupWMClass or the
// entry's file name.
class AppIdentifiers
{
public:
    static constexpr const char *lumora = "com.lumora.Lumora";
    // Reported while a screen saver or screen locker is in front.
    static constexpr const char *screenSaver = "com.apple.ScreenSaver.Engine";

    struct Identity
    {
        std::string bundleIdentifier;
        std::string name;
    };

    // The fixed table only.
    static std::optional<Identity> known(const std::string &instance, const std::string &windowClass);
    // The table, then the desktop entries in `applicationDirectories`, then the
    // window class itself; nothing when both WM_CLASS parts are empty.
    static std::optional<Identity> resolve(const std::string &instance, const std::string &windowClass,
                                           const std::vector<std::filesystem::path> &applicationDirectories);
    // The "applications" folders of the XDG data folders, most important first.
    static std::vector<std::filesystem::path> applicationDirectories();
};
