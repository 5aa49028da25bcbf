#include "Security/MediaFileNames.h"

#include "Platform/Core/ConfinedFolder.h"

#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace MediaFileNames {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view sealedSuffix = ".enc";
constexpr std::string_view temporaryMarker = ".tmp-";
constexpr std::size_t temporaryDigits = 12;

// The most entries read from one folder: far more than a day of frames.
constexpr std::size_t largestListing = std::size_t(1) << 20;

// The number written with `count` digits at `at`, none when they are not all digits.
std::optional<int> numberAt(std::string_view text, std::size_t at, std::size_t count)
{
    if (text.size() < at + count || count == 0)
        return std::nullopt;
    int value = 0;
    for (const char c : text.substr(at, count)) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

bool isNumberAt(std::string_view text, std::size_t at, std::size_t count, int least, int most)
{
    const std::optional<int> value = numberAt(text, at, count);
    return value && *value >= least && *value <= most;
}

// "HH-mm-ss": the local time of day every recorded name holds.
bool isTimeOfDay(std::string_view text)
{
    return text.size() == 8 && isNumberAt(text, 0, 2, 0, 23) && text[2] == '-' && isNumberAt(text, 3, 2, 0, 59) &&
           text[5] == '-' && isNumberAt(text, 6, 2, 0, 60);
}

// A count written as the writers write it: digits, without a leading zero.
bool isCount(std::string_view text, int least)
{
    if (text.empty() || text.size() > 9 || text[0] == '0')
        return false;
    const std::optional<int> value = numberAt(text, 0, text.size());
    return value && *value >= least;
}

// "HH-mm-ss-SSS.jpg"
bool isPlainFrameName(std::string_view name)
{
    return name.size() == 16 && isTimeOfDay(name.substr(0, 8)) && name[8] == '-' && numberAt(name, 9, 3) &&
           name.substr(12) == ".jpg";
}

// "HH-mm-ss.mp4" or "HH-mm-ss_N.mp4"
bool isPlainChunkName(std::string_view name)
{
    constexpr std::string_view extension = ".mp4";
    if (name.size() < 8 + extension.size() || !isTimeOfDay(name.substr(0, 8)) || !name.ends_with(extension))
        return false;
    const std::string_view suffix = name.substr(8, name.size() - 8 - extension.size());
    return suffix.empty() || (suffix[0] == '_' && isCount(suffix.substr(1), 1));
}

// "meeting-HH-mm-ss[-N]-mic.m4a" or "meeting-HH-mm-ss[-N]-system.m4a"
bool isPlainMeetingTrackName(std::string_view name)
{
    constexpr std::string_view prefix = "meeting-";
    if (!name.starts_with(prefix) || name.size() < prefix.size() + 8 ||
        !isTimeOfDay(name.substr(prefix.size(), 8)))
        return false;
    std::string_view rest = name.substr(prefix.size() + 8);
    for (const std::string_view track : {std::string_view("-mic.m4a"), std::string_view("-system.m4a")}) {
        if (!rest.ends_with(track))
            continue;
        const std::string_view number = rest.substr(0, rest.size() - track.size());
        if (number.empty() || (number[0] == '-' && isCount(number.substr(1), 2)))
            return true;
    }
    return false;
}

// "imported-HH-mm-ss.<extension>": the extension of the imported file, never empty.
bool isPlainImportedName(std::string_view name)
{
    constexpr std::string_view prefix = "imported-";
    if (!name.starts_with(prefix) || name.size() < prefix.size() + 10 ||
        !isTimeOfDay(name.substr(prefix.size(), 8)) || name[prefix.size() + 8] != '.')
        return false;
    return name.substr(prefix.size() + 9).find_first_of("./") == std::string_view::npos;
}

bool isPlainRecordedName(Folder folder, std::string_view name)
{
    switch (folder) {
    case Folder::frames:
        return isPlainFrameName(name);
    case Folder::chunks:
        return isPlainChunkName(name);
    case Folder::audio:
        return isPlainMeetingTrackName(name) || isPlainImportedName(name);
    }
    return false;
}

// A date folder's path so far: "yyyy", "yyyy/MM" or "yyyy/MM/dd".
bool isDatePrefix(const fs::path &relative)
{
    std::vector<std::string> parts;
    for (const fs::path &part : relative)
        parts.push_back(part.string());
    if (parts.empty() || parts.size() > 3)
        return false;
    const std::pair<int, int> bounds[] = {{1, 9999}, {1, 12}, {1, 31}};
    const std::size_t widths[] = {4, 2, 2};
    for (std::size_t i = 0; i < parts.size(); ++i)
        if (parts[i].size() != widths[i] || !isNumberAt(parts[i], 0, widths[i], bounds[i].first, bounds[i].second))
            return false;
    return true;
}

// Removes the files of own names from the day folders at and below `at`
// (`relative` from the media folder), counts everything else, and removes the
// date folders that end up empty.
void removeOwnFilesBelow(Folder kind, const ConfinedFolder &at, const fs::path &relative, Removal &removal)
{
    ConfinedFolder::Listing listing;
    try {
        listing = at.list(largestListing);
    } catch (const ConfinedFileError &) {
        ++removal.left; // a folder that cannot be read keeps what it holds
        return;
    }
    const bool inDayFolder = isDayFolder(relative);
    for (const ConfinedEntry &entry : listing.entries) {
        const fs::path below = relative / entry.name;
        if (entry.type == ConfinedEntry::Type::folder) {
            std::optional<ConfinedFolder> folder;
            try {
                folder = at.folderIfPresent(entry.name);
            } catch (const ConfinedFileError &) {
                ++removal.left; // replaced by something else since it was listed
                continue;
            }
            if (!folder)
                continue;
            removeOwnFilesBelow(kind, *folder, below, removal);
            if (isDatePrefix(below))
                at.removeFolderIfEmpty(entry.name);
            continue;
        }
        if (entry.type == ConfinedEntry::Type::file && inDayFolder && isOwnName(kind, entry.name)) {
            try {
                if (at.remove(entry.name))
                    ++removal.removed;
                continue;
            } catch (const ConfinedFileError &) {
                // It stays, and is counted with what is left.
            }
        }
        ++removal.left;
    }
}

} // namespace

const char *folderName(Folder folder)
{
    switch (folder) {
    case Folder::frames:
        return "frames";
    case Folder::chunks:
        return "chunks";
    case Folder::audio:
        return "audio";
    }
    return "";
}

bool isTemporaryName(std::string_view name)
{
    if (name.size() < temporaryMarker.size() + temporaryDigits + 1)
        return false;
    const std::string_view tail = name.substr(name.size() - temporaryDigits - temporaryMarker.size());
    return tail.starts_with(temporaryMarker) &&
           tail.substr(temporaryMarker.size()).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool isRecordedName(Folder folder, std::string_view name)
{
    if (isPlainRecordedName(folder, name))
        return true;
    return name.ends_with(sealedSuffix) &&
           isPlainRecordedName(folder, name.substr(0, name.size() - sealedSuffix.size()));
}

bool isOwnName(Folder folder, std::string_view name)
{
    if (isRecordedName(folder, name))
        return true;
    return isTemporaryName(name) &&
           isRecordedName(folder, name.substr(0, name.size() - temporaryMarker.size() - temporaryDigits));
}

bool isDayFolder(const fs::path &relative)
{
    return std::distance(relative.begin(), relative.end()) == 3 && isDatePrefix(relative);
}

bool isOwnFile(Folder folder, const fs::path &relative)
{
    return relative.has_parent_path() && isDayFolder(relative.parent_path()) &&
           isOwnName(folder, relative.filename().string());
}

std::optional<std::string> recordingKey(const fs::path &path)
{
    std::vector<std::string> parts;
    for (const fs::path &part : path.lexically_normal())
        parts.push_back(part.string());
    if (parts.size() < 4)
        return std::nullopt;
    const std::string &name = parts.back();
    const std::size_t year = parts.size() - 4;
    const fs::path day = fs::path(parts[year]) / parts[year + 1] / parts[year + 2];
    if (name.empty() || name == "." || name == ".." || !isDayFolder(day))
        return std::nullopt;
    return day.generic_string() + "/" + name;
}

std::vector<std::string> recordingFiles(const std::string &audioPath)
{
    const std::optional<std::string> key = recordingKey(audioPath);
    if (!key)
        return {};
    std::vector<std::string> files{*key, *key + std::string(sealedSuffix)};
    constexpr std::string_view micSuffix = "-mic.m4a";
    if (key->ends_with(micSuffix)) {
        const std::string systemTrack = key->substr(0, key->size() - micSuffix.size()) + "-system.m4a";
        files.push_back(systemTrack);
        files.push_back(systemTrack + std::string(sealedSuffix));
    }
    return files;
}

void forEachOwnFile(const ConfinedFolder &root, Folder folder, const std::function<void(const FoundFile &)> &visit)
{
    // Only date folders are entered: Lumora's files lie in day folders alone.
    const std::function<void(const ConfinedFolder &, const fs::path &)> walk = [&](const ConfinedFolder &at,
                                                                                  const fs::path &relative) {
        ConfinedFolder::Listing listing;
        try {
            listing = at.list(largestListing);
        } catch (const ConfinedFileError &) {
            return;
        }
        const bool inDayFolder = isDayFolder(relative);
        for (ConfinedEntry &entry : listing.entries) {
            const fs::path below = relative / entry.name;
            if (entry.type == ConfinedEntry::Type::folder && !inDayFolder && isDatePrefix(below)) {
                std::optional<ConfinedFolder> inner;
                try {
                    inner = at.folderIfPresent(entry.name);
                } catch (const ConfinedFileError &) {
                    continue; // replaced by a link or a file since it was listed
                }
                if (inner)
                    walk(*inner, below);
            } else if (entry.type == ConfinedEntry::Type::file && inDayFolder && isOwnName(folder, entry.name)) {
                const std::string name = below.generic_string();
                visit(FoundFile{at, name, std::move(entry)});
            }
        }
    };
    std::optional<ConfinedFolder> media;
    try {
        media = root.folderIfPresent(folderName(folder));
    } catch (const ConfinedFileError &) {
        return; // a link or a file in the media folder's place
    }
    if (media)
        walk(*media, fs::path());
}

bool removeOwnFile(const ConfinedFolder &root, Folder folder, const std::string &relative, std::string *error)
{
    return isOwnFile(folder, relative) && removeNamedFile(root, folder, relative, error);
}

bool removeNamedFile(const ConfinedFolder &root, Folder folder, const std::string &relative, std::string *error)
{
    if (!ConfinedFolder::isInside(relative))
        return false;
    const fs::path file = fs::path(folderName(folder)) / relative;
    try {
        // A link in the file's own place is refused too: it is no file of Lumora's.
        const std::optional<ConfinedEntry> found = root.entry(file);
        if (!found)
            return false;
        if (found->type != ConfinedEntry::Type::file) {
            if (error)
                *error = root.path().string() + "/" + file.string() + " is not a plain file";
            return false;
        }
        return root.remove(file);
    } catch (const ConfinedFileError &refusal) {
        if (error)
            *error = refusal.what();
        return false;
    }
}

bool holdsPlainFile(const ConfinedFolder &root, Folder folder, const std::string &relative)
{
    if (!ConfinedFolder::isInside(relative))
        return false;
    try {
        const std::optional<ConfinedEntry> found = root.entry(fs::path(folderName(folder)) / relative);
        return found && found->type == ConfinedEntry::Type::file;
    } catch (const ConfinedFileError &refusal) {
        return refusal.kind() == ConfinedFileError::Kind::unreadable;
    }
}

Removal removeOwnFiles(const fs::path &dataRoot)
{
    Removal removal;
    std::optional<ConfinedFolder> root;
    try {
        root = ConfinedFolder::openIfPresent(dataRoot);
    } catch (const ConfinedFileError &) {
        return removal;
    }
    if (!root)
        return removal;
    for (const Folder folder : folders) {
        try {
            if (const std::optional<ConfinedFolder> media = root->folderIfPresent(folderName(folder)))
                removeOwnFilesBelow(folder, *media, fs::path(), removal);
        } catch (const ConfinedFileError &) {
            ++removal.left; // a link or a file in the media folder's place
        }
    }
    return removal;
}

namespace {

// Whether the day folders at and below `at` (`relative` from the media folder)
// hold a sealed file of an own name; a folder that cannot be read holds none.
bool holdsSealedFileBelow(Folder kind, const ConfinedFolder &at, const fs::path &relative)
{
    ConfinedFolder::Listing listing;
    try {
        listing = at.list(largestListing);
    } catch (const ConfinedFileError &) {
        return false;
    }
    const bool inDayFolder = isDayFolder(relative);
    for (const ConfinedEntry &entry : listing.entries) {
        if (entry.type == ConfinedEntry::Type::file && inDayFolder && isOwnName(kind, entry.name)) {
            std::string_view name = entry.name;
            if (isTemporaryName(name))
                name.remove_suffix(temporaryMarker.size() + temporaryDigits);
            if (name.ends_with(sealedSuffix))
                return true;
        }
        // Only date folders lead to day folders.
        if (entry.type != ConfinedEntry::Type::folder || !isDatePrefix(relative / entry.name) || inDayFolder)
            continue;
        try {
            const std::optional<ConfinedFolder> folder = at.folderIfPresent(entry.name);
            if (folder && holdsSealedFileBelow(kind, *folder, relative / entry.name))
                return true;
        } catch (const ConfinedFileError &) {
            // Replaced by a link or a file since it was listed: nothing of ours.
        }
    }
    return false;
}

} // namespace

bool holdsSealedFile(const fs::path &dataRoot)
{
    try {
        const std::optional<ConfinedFolder> root = ConfinedFolder::openIfPresent(dataRoot);
        if (!root)
            return false;
        for (const Folder folder : folders) {
            try {
                const std::optional<ConfinedFolder> media = root->folderIfPresent(folderName(folder));
                if (media && holdsSealedFileBelow(folder, *media, fs::path()))
                    return true;
            } catch (const ConfinedFileError &) {
                // A link or a file in the media folder's place: nothing of this root's.
            }
        }
    } catch (const ConfinedFileError &) {
    }
    return false;
}

} // namespace MediaFileNames
