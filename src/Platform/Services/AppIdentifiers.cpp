#include "Platform/Services/AppIdentifiers.h"

#include <QString>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace {

struct Entry
{
    const char *windowClass; // compared without regard to case with the instance or the class
    const char *bundleIdentifier;
    const char *name;
};

// clang-format off
constexpr Entry kTable[] = {
    {"lumora", AppIdentifiers::lumora, "Lumora"},
    // Browsers
    {"google-chrome", "com.google.Chrome", "Google Chrome"},
    {"chromium", "com.google.Chrome", "Chromium"},
    {"chromium-browser", "com.google.Chrome", "Chromium"},
    {"firefox", "org.mozilla.firefox", "Firefox"},
    {"firefox-esr", "org.mozilla.firefox", "Firefox"},
    {"microsoft-edge", "com.microsoft.edgemac", "Microsoft Edge"},
    {"brave-browser", "com.brave.Browser", "Brave Browser"},
    {"opera", "com.operasoftware.Opera", "Opera"},
    // Meeting applications
    {"zoom", "us.zoom.xos", "Zoom"},
    {"zoom.real", "us.zoom.xos", "Zoom"},
    {"microsoft teams - preview", "com.microsoft.teams", "Microsoft Teams"},
    {"teams", "com.microsoft.teams", "Microsoft Teams"},
    {"teams-for-linux", "com.microsoft.teams2", "Microsoft Teams"},
    {"slack", "com.tinyspeck.slackmacgap", "Slack"},
    {"webex", "com.cisco.webexmeetingsapp", "Webex"},
    {"ciscocollabhost", "com.cisco.webexmeetingsapp", "Webex"},
    // Screen savers and lockers
    {"xscreensaver", AppIdentifiers::screenSaver, "ScreenSaver"},
    {"i3lock", AppIdentifiers::screenSaver, "ScreenSaver"},
    {"light-locker", AppIdentifiers::screenSaver, "ScreenSaver"},
    {"xsecurelock", AppIdentifiers::screenSaver, "ScreenSaver"},
    {"slock", AppIdentifiers::screenSaver, "ScreenSaver"},
    {"gnome-screensaver", AppIdentifiers::screenSaver, "ScreenSaver"},
};
// clang-format on

std::string lowered(const std::string &text)
{
    return QString::fromStdString(text).toLower().toStdString();
}

struct DesktopEntry
{
    std::string id;
    std::string name;
    std::string startupWMClass;
};

// The keys of the [Desktop Entry] group that identify the application.
std::optional<DesktopEntry> readDesktopEntry(const std::filesystem::path &file, std::string id)
{
    std::ifstream in(file);
    if (!in)
        return std::nullopt;
    DesktopEntry entry{std::move(id), {}, {}};
    bool inMainGroup = false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.starts_with('[')) {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup)
            continue;
        if (line.starts_with("Name="))
            entry.name = line.substr(5);
        else if (line.starts_with("StartupWMClass="))
            entry.startupWMClass = line.substr(15);
        else if (line == "NoDisplay=true" || line == "Hidden=true")
            return std::nullopt;
    }
    return entry;
}

std::optional<DesktopEntry> findDesktopEntry(const std::string &instance, const std::string &windowClass,
                                             const std::vector<std::filesystem::path> &directories)
{
    const std::string wantedClass = lowered(windowClass);
    const std::string wantedInstance = lowered(instance);
    std::optional<DesktopEntry> byFileName;
    for (const auto &directory : directories) {
        std::error_code error;
        auto it = std::filesystem::recursive_directory_iterator(directory, error);
        if (error)
            continue;
        for (; it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            if (error)
                break;
            const auto &path = it->path();
            if (path.extension() != ".desktop" || !it->is_regular_file(error))
                continue;
            // The desktop-entry id: the path below the folder, '/' turned into '-'.
            std::string id = std::filesystem::relative(path, directory, error).replace_extension().string();
            std::replace(id.begin(), id.end(), '/', '-');
            auto entry = readDesktopEntry(path, id);
            if (!entry)
                continue;
            if (!entry->startupWMClass.empty() && lowered(entry->startupWMClass) == wantedClass)
                return entry;
            if (byFileName)
                continue;
            const std::string loweredId = lowered(id);
            const std::string lastPart = loweredId.substr(loweredId.rfind('.') + 1);
            if (loweredId == wantedClass || loweredId == wantedInstance || lastPart == wantedClass
                || lastPart == wantedInstance)
                byFileName = entry;
        }
    }
    return byFileName;
}

} // namespace

std::optional<AppIdentifiers::Identity> AppIdentifiers::known(const std::string &instance,
                                                              const std::string &windowClass)
{
    for (const std::string &candidate : {lowered(windowClass), lowered(instance)}) {
        if (candidate.empty())
            continue;
        for (const Entry &entry : kTable) {
            if (candidate == entry.windowClass)
                return Identity{entry.bundleIdentifier, entry.name};
        }
    }
    return std::nullopt;
}

std::optional<AppIdentifiers::Identity> AppIdentifiers::resolve(const std::string &instance,
                                                                const std::string &windowClass,
                                                                const std::vector<std::filesystem::path> &directories)
{
    if (instance.empty() && windowClass.empty())
        return std::nullopt;
    if (auto identity = known(instance, windowClass))
        return identity;
    if (auto entry = findDesktopEntry(instance, windowClass, directories))
        return Identity{entry->id, entry->name.empty() ? windowClass : entry->name};
    const std::string &fallback = windowClass.empty() ? instance : windowClass;
    return Identity{fallback, fallback};
}

std::vector<std::filesystem::path> AppIdentifiers::applicationDirectories()
{
    std::vector<std::filesystem::path> directories;
    const char *dataHome = std::getenv("XDG_DATA_HOME");
    const char *home = std::getenv("HOME");
    if (dataHome && *dataHome)
        directories.emplace_back(std::filesystem::path(dataHome) / "applications");
    else if (home && *home)
        directories.emplace_back(std::filesystem::path(home) / ".local/share/applications");
    const char *dataDirs = std::getenv("XDG_DATA_DIRS");
    const std::string dirs = dataDirs && *dataDirs ? dataDirs : "/usr/local/share:/usr/share";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        if (end > start)
            directories.emplace_back(std::filesystem::path(dirs.substr(start, end - start)) / "applications");
        start = end + 1;
    }
    return directories;
}
