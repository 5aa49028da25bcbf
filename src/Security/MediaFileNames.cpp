#include "Security/MediaFileNames.h"

#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/FailureCause.h"

#include <algorithm>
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

// How many folders down from a media folder Lumora's files lie: "yyyy/MM/dd".
constexpr int dayFolderDepth = 3;

// A date folder (or the media folder) that could not be opened or listed, as
// a walk meets it: a link or a file that has taken its place is no folder of
// Lumora's, one the system would not open or list may hold Lumora's files.
WalkedEntry refusedFolder(const ConfinedFolder &at, std::string relative, ConfinedEntry entry,
                          const std::optional<ConfinedFileError> &refusal)
{
    const bool unread = refusal && refusal->isFailedLook();
    WalkedEntry walked{unread ? WalkedEntry::Kind::unreadFolder : WalkedEntry::Kind::other, at, std::move(relative),
                       std::move(entry)};
    if (unread) {
        walked.errorNumber = refusal->errorNumber();
        walked.reason = refusal->what();
    }
    return walked;
}

// A folder whose listing was cut at its limit, met once what was listed of it
// has been met: the rest of it is unread.
WalkedEntry cutFolder(const ConfinedFolder &at, std::string relative, ConfinedEntry entry, const ConfinedFolder &cut)
{
    WalkedEntry walked{WalkedEntry::Kind::unreadFolder, at, std::move(relative), std::move(entry)};
    walked.reason = cut.path().string() + " holds more than " + std::to_string(largestListing) +
                    " entries, and the rest were not read";
    return walked;
}

// Walks what `listing` holds of the folder `at` (`relative` from the media
// folder, `depth` folders down), entering only the date folders in it.
// Recursion and the descriptors held stop at the day folders' depth, whatever
// lies below them.
Walk walkBelow(Folder kind, const ConfinedFolder &at, ConfinedFolder::Listing listing, const fs::path &relative,
               int depth, const std::function<Walk(const WalkedEntry &)> &visit)
{
    using Kind = WalkedEntry::Kind;
    const bool inDayFolder = depth == dayFolderDepth && isDayFolder(relative);
    for (ConfinedEntry &entry : listing.entries) {
        const std::string below = (relative / entry.name).generic_string();
        const bool isOwn = entry.type == ConfinedEntry::Type::file && inDayFolder && isOwnName(kind, entry.name);
        const bool isDateFolder =
            entry.type == ConfinedEntry::Type::folder && depth < dayFolderDepth && isDatePrefix(below);
        if (!isDateFolder) {
            if (visit(WalkedEntry{isOwn ? Kind::ownFile : Kind::other, at, below, std::move(entry)}) == Walk::stop)
                return Walk::stop;
            continue;
        }
        std::optional<ConfinedFolder> inner;
        std::optional<ConfinedFolder::Listing> held;
        std::optional<ConfinedFileError> refusal;
        try {
            inner = at.folderIfPresent(entry.name);
            if (!inner)
                continue; // gone since it was listed
            held = inner->list(largestListing);
        } catch (const ConfinedFileError &error) {
            refusal = error;
        }
        if (!held) {
            if (refusal && isNothingThere(refusal->errorNumber()))
                continue; // gone since it was listed
            if (visit(refusedFolder(at, below, std::move(entry), refusal)) == Walk::stop)
                return Walk::stop;
            continue;
        }
        const bool isCut = held->isCut;
        if (walkBelow(kind, *inner, std::move(*held), below, depth + 1, visit) == Walk::stop)
            return Walk::stop;
        // What a folder cut at its listing's limit holds beyond it is unknown.
        WalkedEntry walked = isCut ? cutFolder(at, below, std::move(entry), *inner)
                                   : WalkedEntry{Kind::dateFolder, at, below, std::move(entry)};
        if (visit(walked) == Walk::stop)
            return Walk::stop;
    }
    return Walk::on;
}

// The answer to a removal the confined folder refused: nothing there is
// gone; a failure of the system's keeps its error number; a link, a file in a
// folder's place or anything else planted on the way is not Lumora's, and stays.
Removal answerTo(const ConfinedFileError &refusal)
{
    if (refusal.kind() == ConfinedFileError::Kind::missing || isNothingThere(refusal.errorNumber()))
        return {Removal::Outcome::gone};
    if (refusal.isFailedLook())
        return {Removal::Outcome::failed, refusal.errorNumber(), refusal.what()};
    return {Removal::Outcome::replaced, 0, refusal.what()};
}

// The name a file of Lumora's is counted by, from the media folder: its
// plain name for its plain and sealed names alike. What an interrupted write
// left is a file of its own.
std::string plainNameOf(std::string relative)
{
    if (!isTemporaryName(relative) && relative.ends_with(sealedSuffix))
        relative.resize(relative.size() - sealedSuffix.size());
    return relative;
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

std::vector<std::string> recordingTracks(const std::string &audioPath)
{
    const std::optional<std::string> key = recordingKey(audioPath);
    if (!key)
        return {};
    std::vector<std::string> tracks{*key};
    constexpr std::string_view micSuffix = "-mic.m4a";
    if (key->ends_with(micSuffix))
        tracks.push_back(key->substr(0, key->size() - micSuffix.size()) + "-system.m4a");
    return tracks;
}

std::vector<std::string> recordingFiles(const std::string &audioPath)
{
    std::vector<std::string> files;
    for (const std::string &track : recordingTracks(audioPath)) {
        files.push_back(track);
        files.push_back(track + std::string(sealedSuffix));
    }
    return files;
}

void walkMediaFolder(const ConfinedFolder &root, Folder folder, const std::function<Walk(const WalkedEntry &)> &visit)
{
    const std::string name = folderName(folder);
    std::optional<ConfinedFolder> media;
    std::optional<ConfinedFolder::Listing> listing;
    std::optional<ConfinedFileError> refusal;
    try {
        media = root.folderIfPresent(name);
        if (!media)
            return;
        listing = media->list(largestListing);
    } catch (const ConfinedFileError &error) {
        refusal = error;
    }
    if (!listing) {
        if (refusal && isNothingThere(refusal->errorNumber()))
            return; // gone since it was opened
        std::optional<ConfinedEntry> found;
        try {
            found = root.entry(name);
        } catch (const ConfinedFileError &) {
        }
        visit(refusedFolder(root, std::string(), found.value_or(ConfinedEntry{name}), refusal));
        return;
    }
    const bool isCut = listing->isCut;
    if (walkBelow(folder, *media, std::move(*listing), fs::path(), 0, visit) == Walk::on && isCut)
        visit(cutFolder(root, std::string(), ConfinedEntry{name, ConfinedEntry::Type::folder}, *media));
}

std::vector<std::string> forEachOwnFile(const ConfinedFolder &root, Folder folder,
                                        const std::function<void(const FoundFile &)> &visit)
{
    std::vector<std::string> unread;
    walkMediaFolder(root, folder, [&](const WalkedEntry &walked) {
        if (walked.kind == WalkedEntry::Kind::ownFile)
            visit(FoundFile{walked.folder, walked.relative, walked.entry});
        else if (walked.kind == WalkedEntry::Kind::unreadFolder)
            unread.push_back(walked.reason);
        return Walk::on;
    });
    return unread;
}

Removal removeListed(const ConfinedFolder &folder, const ConfinedEntry &listed)
{
    try {
        switch (folder.removeListed(listed)) {
        case ConfinedFolder::Listed::removed:
            return {Removal::Outcome::removed};
        case ConfinedFolder::Listed::missing:
            return {Removal::Outcome::gone};
        case ConfinedFolder::Listed::replaced:
            return {Removal::Outcome::replaced, 0,
                    (folder.path() / listed.name).string() + " was taken by another file, which stays"};
        }
    } catch (const ConfinedFileError &refusal) {
        return answerTo(refusal);
    }
    return {Removal::Outcome::gone};
}

Removal removeOwnFile(const ConfinedFolder &root, Folder folder, const std::string &relative)
{
    if (!isOwnFile(folder, relative))
        return {Removal::Outcome::gone};
    return removeNamedFile(root, folder, relative);
}

Removal removeNamedFile(const ConfinedFolder &root, Folder folder, const std::string &relative)
{
    if (!ConfinedFolder::isInside(relative))
        return {Removal::Outcome::gone};
    const fs::path file = fs::path(folderName(folder)) / relative;
    // The folder that holds it, reached from the root never through a link:
    // one the system would not open may hold the file, and is said as unread.
    std::optional<ConfinedFolder> holder;
    try {
        holder = root.folderIfPresent(file.parent_path());
    } catch (const ConfinedFileError &refusal) {
        Removal removal = answerTo(refusal);
        if (removal.outcome == Removal::Outcome::failed)
            removal.unreadFolder = removal.reason;
        return removal;
    }
    if (!holder)
        return {Removal::Outcome::gone};
    // A link in the file's own place is refused too: it is no file of Lumora's.
    std::optional<ConfinedEntry> found;
    try {
        found = holder->entry(file.filename());
    } catch (const ConfinedFileError &refusal) {
        Removal removal = answerTo(refusal);
        if (removal.outcome == Removal::Outcome::failed)
            removal.outcome = Removal::Outcome::unknown;
        return removal;
    }
    if (!found)
        return {Removal::Outcome::gone};
    if (found->type != ConfinedEntry::Type::file)
        return {Removal::Outcome::replaced, 0, (root.path() / file).string() + " is not a plain file"};
    return removeListed(*holder, *found);
}

Tally removeRecordedFile(const ConfinedFolder &root, Folder folder, const std::string &relative, Names names)
{
    Tally tally;
    if (names == Names::ownOnly && !isOwnFile(folder, relative))
        return tally;
    FileCount count(tally);
    for (const std::string &name : {relative, relative + std::string(sealedSuffix)}) {
        const Removal removal = removeNamedFile(root, folder, name);
        count.add(relative, removal);
        // A folder on the way that could not be opened: the file's name leads
        // there once more, and the folder answers alike.
        if (!removal.unreadFolder.empty())
            break;
    }
    count.finish();
    return tally;
}

void FileCount::add(const std::string &relative, const Removal &removal)
{
    if (!removal.unreadFolder.empty()) {
        // Whether the file lies in a folder that could not be opened is unknown: the folder is named.
        m_into.addUnreadFolder(removal.unreadFolder);
        return;
    }
    const std::string plain = plainNameOf(relative);
    const std::string day = fs::path(plain).parent_path().generic_string();
    if (day != m_day) {
        finish();
        m_day = day;
    }
    Names &names = m_files[plain];
    switch (removal.outcome) {
    case Removal::Outcome::removed:
        names.isRemoved = true;
        break;
    case Removal::Outcome::gone:
        break;
    case Removal::Outcome::replaced:
        ++m_into.othersLeft;
        break;
    case Removal::Outcome::failed:
        if (!names.left)
            names.left = removal.reason;
        break;
    case Removal::Outcome::unknown:
        if (!names.unknown)
            names.unknown = removal.reason;
        break;
    }
}

void FileCount::finish()
{
    for (const auto &[plain, names] : m_files) {
        if (names.left) {
            ++m_into.ownLeft;
            m_into.leftFiles.push_back(*names.left);
        } else if (names.unknown) {
            m_into.unknownFiles.push_back(*names.unknown);
        } else if (names.isRemoved) {
            ++m_into.removed;
        }
    }
    m_files.clear();
}

void Tally::add(const Removal &removal)
{
    switch (removal.outcome) {
    case Removal::Outcome::removed:
        ++removed;
        break;
    case Removal::Outcome::gone:
        break;
    case Removal::Outcome::replaced:
        ++othersLeft;
        break;
    case Removal::Outcome::failed:
        ++ownLeft;
        leftFiles.push_back(removal.reason);
        break;
    case Removal::Outcome::unknown:
        unknownFiles.push_back(removal.reason);
        break;
    }
    if (!removal.unreadFolder.empty())
        addUnreadFolder(removal.unreadFolder);
}

void Tally::addUnreadFolder(const std::string &folder)
{
    if (std::find(unreadFolders.begin(), unreadFolders.end(), folder) == unreadFolders.end())
        unreadFolders.push_back(folder);
}

Tally &Tally::operator+=(const Tally &other)
{
    removed += other.removed;
    ownLeft += other.ownLeft;
    leftFiles.insert(leftFiles.end(), other.leftFiles.begin(), other.leftFiles.end());
    unknownFiles.insert(unknownFiles.end(), other.unknownFiles.begin(), other.unknownFiles.end());
    othersLeft += other.othersLeft;
    for (const std::string &folder : other.unreadFolders)
        addUnreadFolder(folder);
    return *this;
}

namespace {

std::string joined(const std::vector<std::string> &parts)
{
    std::string text;
    for (const std::string &part : parts)
        text += (text.empty() ? "" : "; ") + part;
    return text;
}

} // namespace

std::string describeLeft(const Tally &tally)
{
    std::vector<std::string> said;
    if (tally.ownLeft > 0)
        said.push_back(std::to_string(tally.ownLeft) + " of Lumora's files could not be removed (" +
                       joined(tally.leftFiles) + ")");
    if (!tally.unknownFiles.empty())
        said.push_back(std::to_string(tally.unknownFiles.size()) + " of Lumora's files could not be looked at (" +
                       joined(tally.unknownFiles) + ")");
    if (!tally.unreadFolders.empty())
        said.push_back(tally.unreadFolders.size() == 1
                           ? "1 folder could not be read, and what it holds stays (" + tally.unreadFolders.front() + ")"
                           : std::to_string(tally.unreadFolders.size()) +
                                 " folders could not be read, and what they hold stays (" + joined(tally.unreadFolders) + ")");
    std::string text;
    for (const std::string &part : said)
        text += (text.empty() ? "" : ", ") + part;
    return text;
}

Tally removeOwnFiles(const fs::path &dataRoot)
{
    Tally tally;
    std::optional<ConfinedFolder> root;
    try {
        root = ConfinedFolder::openIfPresent(dataRoot);
    } catch (const ConfinedFileError &refusal) {
        // A root that cannot be opened may hold everything.
        tally.unreadFolders.push_back(refusal.what());
        return tally;
    }
    if (!root)
        return tally;
    for (const Folder folder : folders) {
        FileCount files(tally);
        walkMediaFolder(*root, folder, [&](const WalkedEntry &walked) {
            switch (walked.kind) {
            case WalkedEntry::Kind::dateFolder:
                walked.folder.removeFolderIfEmpty(walked.entry.name);
                break;
            case WalkedEntry::Kind::ownFile:
                files.add(walked.relative, removeListed(walked.folder, walked.entry));
                break;
            case WalkedEntry::Kind::other:
                ++tally.othersLeft;
                break;
            case WalkedEntry::Kind::unreadFolder:
                tally.addUnreadFolder(walked.reason);
                break;
            }
            return Walk::on;
        });
    }
    return tally;
}

SealedFileSearch holdsSealedFile(const fs::path &dataRoot)
{
    SealedFileSearch search;
    std::optional<ConfinedFolder> root;
    try {
        root = ConfinedFolder::openIfPresent(dataRoot);
    } catch (const ConfinedFileError &refusal) {
        // A link or a file in the root's place holds no data of Lumora's.
        if (refusal.isFailedLook())
            search.unreadFolder = refusal.what();
    }
    if (!root)
        return search;
    for (const Folder folder : folders) {
        walkMediaFolder(*root, folder, [&](const WalkedEntry &walked) {
            if (walked.kind == WalkedEntry::Kind::unreadFolder && !search.unreadFolder)
                search.unreadFolder = walked.reason;
            if (walked.kind != WalkedEntry::Kind::ownFile)
                return Walk::on;
            std::string_view name = walked.entry.name;
            if (isTemporaryName(name))
                name.remove_suffix(temporaryMarker.size() + temporaryDigits);
            search.isFound = name.ends_with(sealedSuffix);
            return search.isFound ? Walk::stop : Walk::on;
        });
        if (search.isFound)
            break;
    }
    return search;
}

} // namespace MediaFileNames
