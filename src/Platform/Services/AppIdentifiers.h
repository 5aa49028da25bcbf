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
        // Why the application may be another than the one named: a folder of
        // desktop entries, or an entry, could not be looked at ("<path> <why>"),
        // and the application's own entry may lie there. None when every
        // entry was looked at, or the window class names the application itself.
        std::optional<std::string> unreadPlace;
    };

    // A desktop entry file below an applications folder.
    struct DesktopEntryFile
    {
        std::filesystem::path path;
        // The applications folder it lies below.
        std::filesystem::path folder;
        // Its desktop-entry id: the path below the folder, '/' turned into '-'.
        std::string id;
    };
    struct DesktopEntryFiles
    {
        std::vector<DesktopEntryFile> files;
        // The folders (or links) that could not be looked at, as "<path> <why>":
        // what they hold is unknown. A folder that is not there is none of them.
        std::vector<std::string> unreadPlaces;
    };
    // The ".desktop" files below each folder of `directories` (most important
    // first), at any depth, links to files and folders followed (up to a depth
    // that ends a loop of them).
    static DesktopEntryFiles desktopEntryFiles(const std::vector<std::filesystem::path> &directories);

    // The fixed table only.
    static std::optional<Identity> known(const std::string &instance, const std::string &windowClass);
    // The table, then the desktop entries in `applicationDirectories`, then the
    // window class itself; nothing when both WM_CLASS parts are empty. An
    // answer from the entries or the window class carries the place that
    // could not be looked at, if any (Identity::unreadPlace); one found by
    // its StartupWMClass is sure.
    static std::optional<Identity> resolve(const std::string &instance, const std::string &windowClass,
                                           const std::vector<std::filesystem::path> &applicationDirectories);
    // The "applications" folders of the XDG data folders, most important first.
    static std::vector<std::filesystem::path> applicationDirectories();
};
