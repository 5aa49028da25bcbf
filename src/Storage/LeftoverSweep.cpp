#include "Storage/LeftoverSweep.h"

#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/Console.h"
#include "Security/MediaFileNames.h"
#include "Storage/Database.h"
#include "Storage/FrameStore.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace LeftoverSweep {
namespace {

using MediaFileNames::Folder;
using MediaFileNames::FoundFile;
using MediaFileNames::Tally;

// The data root, opened once for a sweep: every walk and removal below starts
// from it and never follows a link, so nothing behind one is ever removed.
std::optional<ConfinedFolder> openRoot(const std::filesystem::path &dataRoot)
{
    try {
        return ConfinedFolder::openIfPresent(dataRoot);
    } catch (const ConfinedFileError &error) {
        Console::log("Storage", std::string("the launch sweep passes by the data root: ") + error.what());
        return std::nullopt;
    }
}

// Removes Lumora's file a row or note names by `relative` (its plain name)
// from the media folder `folder`, by both its names, and counts it once.
void removeCounted(const ConfinedFolder &root, Folder folder, const std::string &relative, Tally &tally)
{
    tally += MediaFileNames::removeRecordedFile(root, folder, relative, MediaFileNames::Names::ownOnly);
}

// Removes a name of a file a walk found, through the day folder it was found
// in, only while the name still leads to what was listed, and counts the
// answer with the file's other names.
void removeFoundCounted(const FoundFile &file, MediaFileNames::FileCount &count)
{
    count.add(file.relative, MediaFileNames::removeListed(file.dayFolder, file.entry));
}

// Removes the temporary files written before `moment` directly in the data
// root (its own files') and, in the media folders' day folders, those of
// Lumora's names, each only while its name still leads to the file listed;
// what went, and the folders that could not be looked into.
Tally removeTemporaryFiles(const ConfinedFolder &root, Date moment)
{
    Tally tally;
    try {
        const ConfinedFolder::Listing listing = root.list(std::size_t(1) << 16);
        for (const ConfinedEntry &entry : listing.entries)
            if (entry.type == ConfinedEntry::Type::file && MediaFileNames::isTemporaryName(entry.name) &&
                entry.modified < moment)
                tally.add(MediaFileNames::removeListed(root, entry));
        if (listing.isCut)
            tally.addUnreadFolder(root.path().string() + " holds more entries than were read");
    } catch (const ConfinedFileError &error) {
        // What could not be listed stays.
        tally.addUnreadFolder(error.what());
    }
    for (const Folder folder : MediaFileNames::folders)
        for (const std::string &unread : MediaFileNames::forEachOwnFile(root, folder, [&](const FoundFile &file) {
                 // Each temporary file is a leftover of its own.
                 if (MediaFileNames::isTemporaryName(file.entry.name) && file.entry.modified < moment)
                     tally.add(MediaFileNames::removeListed(file.dayFolder, file.entry));
             }))
            tally.addUnreadFolder(unread);
    return tally;
}

// The local day of a frame's folder "yyyy/MM/dd" as the UTC midnight of that date.
std::optional<std::chrono::sys_days> dayOfFolder(const std::string &relativeFolder)
{
    int year = 0;
    unsigned month = 0;
    unsigned day = 0;
    if (relativeFolder.size() != 10 || relativeFolder[4] != '/' || relativeFolder[7] != '/')
        return std::nullopt;
    const char *text = relativeFolder.data();
    if (std::from_chars(text, text + 4, year).ptr != text + 4 || std::from_chars(text + 5, text + 7, month).ptr != text + 7 ||
        std::from_chars(text + 8, text + 10, day).ptr != text + 10)
        return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
    if (!date.ok())
        return std::nullopt;
    return std::chrono::sys_days(date);
}

struct FrameFile
{
    std::string relativePath; // as a frame row names it: without ".enc"
    Date modified;            // the latest of its names'
};

std::string folderOf(const std::string &relativePath)
{
    const std::size_t slash = relativePath.rfind('/');
    return slash == std::string::npos ? std::string() : relativePath.substr(0, slash);
}

// What the frames captured within days of the dated folder `folder` say of
// these image paths (see Database::getFrameImageStates); none when the folder
// has no date or the store cannot answer, so that no file is taken for unnamed.
std::optional<std::map<std::string, bool>> frameStatesOfDay(Database &database, const std::string &folder,
                                                            const std::vector<std::string> &paths)
{
    // A frame's row was written within a day of its folder's date whatever time
    // zone either was in.
    const std::optional<std::chrono::sys_days> day = dayOfFolder(folder);
    if (!day)
        return std::nullopt;
    return database.getFrameImageStates(paths, Date(*day - std::chrono::days(3)), Date(*day + std::chrono::days(4)));
}

// Whether a frame row names the image: none when the store cannot answer.
std::optional<bool> isFrameImageNamed(Database &database, const std::string &path)
{
    std::optional<std::map<std::string, bool>> states = frameStatesOfDay(database, folderOf(path), {path});
    if (!states && !dayOfFolder(folderOf(path))) { // not in a dated folder: any capture time
        const Date far = Date(std::chrono::sys_days(std::chrono::year(2200) / 1 / 1));
        states = database.getFrameImageStates({path}, Date(), far);
    }
    if (!states)
        return std::nullopt;
    return states->contains(path);
}

// Walks the frames folder and removes the images of packed frames and, with
// `everythingOlderThan`, the frame images of Lumora's names written before
// that moment that no row names; how many of the latter went and stayed, and
// the day folders that could not be looked into.
Tally sweepFrameFiles(Database &database, const FrameStore &frameStore, std::optional<Date> everythingOlderThan,
                      Counts &counts)
{
    // The frames folder's own folder is the data root.
    const std::optional<ConfinedFolder> root = openRoot(frameStore.baseDirectory().parent_path());
    if (!root)
        return {};
    // One frame for its plain and its sealed name alike, whichever is listed first.
    std::map<std::string, std::map<std::string, Date>> byDay;
    Tally unnamed;
    unnamed.unreadFolders = MediaFileNames::forEachOwnFile(*root, Folder::frames, [&](const FoundFile &file) {
        if (MediaFileNames::isTemporaryName(file.entry.name))
            return;
        std::string relative = file.relative;
        if (relative.ends_with(".enc"))
            relative.resize(relative.size() - 4);
        const auto [found, isNew] = byDay[folderOf(relative)].try_emplace(relative, file.entry.modified);
        if (!isNew)
            found->second = std::max(found->second, file.entry.modified);
    });

    for (const auto &[folder, names] : byDay) {
        std::vector<FrameFile> files;
        std::vector<std::string> paths;
        for (const auto &[path, modified] : names) {
            files.push_back({path, modified});
            paths.push_back(path);
        }
        const std::optional<std::map<std::string, bool>> states = frameStatesOfDay(database, folder, paths);
        if (!states)
            continue;
        for (const FrameFile &frame : files) {
            const auto state = states->find(frame.relativePath);
            if (state != states->end()) {
                if (state->second && frameStore.deleteFrame(frame.relativePath))
                    ++counts.packedFrameImages;
            } else if (everythingOlderThan && frame.modified < *everythingOlderThan) {
                removeCounted(*root, Folder::frames, frame.relativePath, unnamed);
            }
        }
    }
    return unnamed;
}

// The day folders and names of every file the recordings' rows name.
std::set<std::string> ownedRecordingFiles(const std::vector<std::string> &recorded)
{
    std::set<std::string> owned;
    for (const std::string &path : recorded)
        for (const std::string &file : MediaFileNames::recordingFiles(path))
            owned.insert(file);
    return owned;
}

enum class SealedAudio { keep, remove };

// Tracks of Lumora's names below the audio folder, written before `moment`,
// that no recording names: the recorder's and the import's. Sealed files only
// with SealedAudio::remove.
Tally removeUnownedAudio(const ConfinedFolder &root, Database &database, Date moment, SealedAudio sealed)
{
    const std::optional<std::vector<std::string>> recorded = database.getAllAudioPaths();
    if (!recorded)
        return {}; // a partial list would disown the rest
    const std::set<std::string> owned = ownedRecordingFiles(*recorded);
    Tally removed;
    MediaFileNames::FileCount count(removed);
    removed.unreadFolders = MediaFileNames::forEachOwnFile(root, Folder::audio, [&](const FoundFile &file) {
        const std::string &name = file.entry.name;
        if ((name.ends_with(".enc") && sealed == SealedAudio::keep) || MediaFileNames::isTemporaryName(name) ||
            owned.contains(file.relative) || !(file.entry.modified < moment))
            return;
        removeFoundCounted(file, count);
    });
    count.finish();
    return removed;
}

// Chunks of Lumora's names, plain or sealed, written before `moment` that no
// chunk row names: a kill between a chunk's file and its row. Their frames keep
// their images until the row is committed, so nothing is lost with them.
Tally removeUnnamedChunks(const ConfinedFolder &root, Database &database, Date moment)
{
    Tally removed;
    MediaFileNames::FileCount count(removed);
    removed.unreadFolders = MediaFileNames::forEachOwnFile(root, Folder::chunks, [&](const FoundFile &file) {
        if (MediaFileNames::isTemporaryName(file.entry.name) || !(file.entry.modified < moment))
            return;
        std::string relative = file.relative;
        if (relative.ends_with(".enc"))
            relative.resize(relative.size() - 4);
        if (!database.isChunkPathInUse(relative))
            removeFoundCounted(file, count);
    });
    count.finish();
    return removed;
}

// Removes the files of the deletions an earlier run noted and did not finish,
// then forgets the notes of those whose files are all gone; how many files
// went and stayed. A file that a row names by now stays, and is no longer the
// deletion's: its name was taken again (the clock went back) after the
// deletion. A note whose files stayed, or whose folders could not all be
// looked into, is tried again at the next start.
Tally finishNotedDeletions(const ConfinedFolder &root, Database &database, const FrameStore &frameStore,
                           Date launchedAt)
{
    using Kind = Database::NotedDeletion::Kind;
    const std::optional<std::vector<Database::NotedDeletion>> notes = database.notedDeletions();
    if (!notes || notes->empty())
        return {};
    const std::optional<std::vector<std::string>> recorded = database.getAllAudioPaths();
    const std::optional<std::set<std::string>> ownedAudio =
        recorded ? std::optional(ownedRecordingFiles(*recorded)) : std::nullopt;
    Tally total;
    std::map<Kind, std::vector<std::string>> finished;
    for (const Database::NotedDeletion &note : *notes) {
        Tally tally;
        switch (note.kind) {
        case Kind::audio:
            if (!ownedAudio)
                continue; // the store cannot tell what is still named: the note waits
            for (const std::string &track : MediaFileNames::recordingTracks(note.path))
                if (!ownedAudio->contains(track))
                    removeCounted(root, Folder::audio, track, tally);
            break;
        case Kind::frame: {
            const std::optional<bool> named = isFrameImageNamed(database, note.path);
            if (!named)
                continue;
            if (*named)
                break;
            removeCounted(root, Folder::frames, note.path, tally);
            break;
        }
        case Kind::chunk:
            if (MediaFileNames::isOwnFile(Folder::chunks, note.path) && !database.isChunkPathInUse(note.path))
                removeCounted(root, Folder::chunks, note.path, tally);
            break;
        case Kind::everything: {
            if (!ownedAudio)
                continue;
            // What was written after the deletion is not the deletion's; a note
            // without its moment (an earlier version's) reaches to this start.
            const Date moment = std::min(Database::deletionMoment(note.path).value_or(launchedAt), launchedAt);
            Counts ignored;
            tally += sweepFrameFiles(database, frameStore, moment, ignored);
            tally += removeUnnamedChunks(root, database, moment);
            tally += removeUnownedAudio(root, database, moment, SealedAudio::remove);
            break;
        }
        }
        if (tally.isFinished())
            finished[note.kind].push_back(note.path);
        total += tally;
    }
    for (const auto &[kind, paths] : finished)
        database.forgetDeletions(kind, paths);
    return total;
}

} // namespace

Counts sweepAtLaunch(const std::filesystem::path &dataRoot, Database &database, const FrameStore &frameStore,
                     Date launchedAt)
{
    Counts counts;
    const std::optional<ConfinedFolder> root = openRoot(dataRoot);
    if (!root)
        return counts;
    counts.notedDeletions = finishNotedDeletions(*root, database, frameStore, launchedAt);
    // The routine passes meet the same folders: each unread one is said once.
    Tally routine;
    const auto counted = [&routine](const Tally &pass) {
        routine += pass;
        return pass.removed;
    };
    counts.temporaryFiles = counted(removeTemporaryFiles(*root, launchedAt));
    counts.unnamedFrames = counted(sweepFrameFiles(database, frameStore, launchedAt, counts));
    counts.unownedAudio = counted(removeUnownedAudio(*root, database, launchedAt, SealedAudio::keep));
    counts.unnamedChunks = counted(removeUnnamedChunks(*root, database, launchedAt));
    counts.unreadFolders = routine.unreadFolders;
    std::string line = "launch sweep removed " + std::to_string(counts.temporaryFiles) + " temporary files, " +
                       std::to_string(counts.unnamedFrames) + " frame files without a row, " +
                       std::to_string(counts.packedFrameImages) + " images of packed frames and " +
                       std::to_string(counts.unownedAudio) + " plain audio files without a recording, " +
                       std::to_string(counts.unnamedChunks) + " chunks without a row and " +
                       std::to_string(counts.notedDeletions.removed) + " files of unfinished deletions";
    const auto named = [](const std::vector<std::string> &files) {
        std::string text;
        for (const std::string &file : files)
            text += (text.empty() ? " (" : "; ") + file;
        return text.empty() ? text : text + ")";
    };
    const Tally &noted = counts.notedDeletions;
    if (noted.ownLeft > 0)
        line += "; " + std::to_string(noted.ownLeft) + " of Lumora's files of unfinished deletions could not be removed" +
                named(noted.leftFiles) + ", tried again at the next start";
    if (!noted.unknownFiles.empty())
        line += "; " + std::to_string(noted.unknownFiles.size()) +
                " of Lumora's files of unfinished deletions could not be looked at" + named(noted.unknownFiles) +
                ", tried again at the next start";
    if (routine.ownLeft > 0)
        line += "; " + std::to_string(routine.ownLeft) + " of the files to sweep could not be removed" +
                named(routine.leftFiles) + ", swept at the next start";
    for (const std::string &folder : counts.notedDeletions.unreadFolders)
        line += "; " + folder + ", so its deletion is tried again at the next start";
    for (const std::string &folder : counts.unreadFolders)
        if (std::find(counts.notedDeletions.unreadFolders.begin(), counts.notedDeletions.unreadFolders.end(), folder) ==
            counts.notedDeletions.unreadFolders.end())
            line += "; " + folder + ", so what it holds is swept at the next start";
    Console::log("Storage", line);
    return counts;
}

int removePackedFrameImages(Database &database, const FrameStore &frameStore)
{
    Counts counts;
    sweepFrameFiles(database, frameStore, std::nullopt, counts);
    return counts.packedFrameImages;
}

} // namespace LeftoverSweep
