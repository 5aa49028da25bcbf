#include "Platform/Services/AppIdentifiers.h"

#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/FileIO.h"

#include <QString>

#include <algorithm>
#include <cstdlib>
#include <sstream>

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
std::optional<DesktopEntry> parseDesktopEntry(const Bytes &bytes, std::string id)
{
    DesktopEntry entry{std::move(id), {}, {}};
    bool inMainGroup = false;
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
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

// Far more than any desktop entry holds.
constexpr std::uint64_t entryByteLimit = 1 << 20;

struct Found
{
    std::optional<DesktopEntry> entry;
    // The first folder or entry that could not be looked at.
    std::optional<std::string> unread;
};

Found findDesktopEntry(const std::string &instance, const std::string &windowClass,
                       const std::vector<std::filesystem::path> &directories)
{
    const std::string wantedClass = lowered(windowClass);
    const std::string wantedInstance = lowered(instance);
    const AppIdentifiers::DesktopEntryFiles files = AppIdentifiers::desktopEntryFiles(directories);
    Found found;
    if (!files.unreadPlaces.empty())
        found.unread = files.unreadPlaces.front();
    for (const AppIdentifiers::DesktopEntryFile &file : files.files) {
        Bytes bytes;
        try {
            bytes = FileIO::readFile(file.path, entryByteLimit);
        } catch (const FileError &error) {
            // Gone since it was listed, or refused for what it is: no entry.
            // One that could not be read may be the application's.
            if (!isNothingThere(error.errorNumber()) && isOfTheMoment(error.failureCause()) && !found.unread)
                found.unread = error.what();
            continue;
        }
        std::optional<DesktopEntry> entry = parseDesktopEntry(bytes, file.id);
        if (!entry)
            continue;
        if (!entry->startupWMClass.empty() && lowered(entry->startupWMClass) == wantedClass) {
            found.entry = std::move(entry);
            found.unread.reset();
            return found;
        }
        if (found.entry)
            continue;
        const std::string loweredId = lowered(file.id);
        const std::string lastPart = loweredId.substr(loweredId.rfind('.') + 1);
        if (loweredId == wantedClass || loweredId == wantedInstance || lastPart == wantedClass ||
            lastPart == wantedInstance)
            found.entry = std::move(entry);
    }
    return found;
}

// How deep links to folders are followed below an applications folder: a
// loop of them ends there.
constexpr int deepestFolder = 8;

void collectEntryFiles(const std::filesystem::path &top, const std::filesystem::path &folder, int depth,
                       AppIdentifiers::DesktopEntryFiles &into)
{
    std::optional<ConfinedFolder> opened;
    ConfinedFolder::Listing listing;
    try {
        opened = ConfinedFolder::openIfPresent(folder);
        if (!opened)
            return;
        listing = opened->list(std::size_t(1) << 16);
    } catch (const ConfinedFileError &error) {
        if (error.isFailedLook())
            into.unreadPlaces.push_back(error.what());
        return;
    }
    if (listing.isCut)
        into.unreadPlaces.push_back(folder.string() + " holds more entries than are read");
    for (const ConfinedEntry &entry : listing.entries) {
        const std::filesystem::path path = folder / entry.name;
        ConfinedEntry::Type type = entry.type;
        if (type == ConfinedEntry::Type::link) {
            // A link is followed, to a file or a folder, as menus follow it.
            try {
                const std::optional<FileIO::Status> target = FileIO::statusAt(path, FileIO::Links::followed);
                if (!target)
                    continue;
                type = target->type == FileIO::Status::Type::folder ? ConfinedEntry::Type::folder
                       : target->type == FileIO::Status::Type::file ? ConfinedEntry::Type::file
                                                                     : ConfinedEntry::Type::other;
            } catch (const FileError &error) {
                into.unreadPlaces.push_back(error.what());
                continue;
            }
        }
        if (type == ConfinedEntry::Type::folder) {
            if (depth < deepestFolder)
                collectEntryFiles(top, path, depth + 1, into);
        } else if (type == ConfinedEntry::Type::file && path.extension() == ".desktop") {
            // The desktop-entry id: the path below the folder, '/' turned into '-'.
            std::string id = path.lexically_relative(top).replace_extension().string();
            std::replace(id.begin(), id.end(), '/', '-');
            into.files.push_back({path, top, std::move(id)});
        }
    }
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
    Found found = findDesktopEntry(instance, windowClass, directories);
    if (found.entry)
        return Identity{found.entry->id, found.entry->name.empty() ? windowClass : found.entry->name,
                        std::move(found.unread)};
    const std::string &fallback = windowClass.empty() ? instance : windowClass;
    return Identity{fallback, fallback, std::move(found.unread)};
}

AppIdentifiers::DesktopEntryFiles AppIdentifiers::desktopEntryFiles(const std::vector<std::filesystem::path> &directories)
{
    DesktopEntryFiles files;
    for (const std::filesystem::path &directory : directories)
        collectEntryFiles(directory, directory, 0, files);
    return files;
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
