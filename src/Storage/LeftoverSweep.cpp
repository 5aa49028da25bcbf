#include "Storage/LeftoverSweep.h"

#include "Platform/Core/Console.h"
#include "Platform/Core/FileIO.h"
#include "Storage/Database.h"
#include "Storage/FrameStore.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace LeftoverSweep {
namespace {

// The folders of recorded media below the data root.
constexpr const char *mediaFolders[] = {"frames", "chunks", "audio"};

// "<name>.tmp-" followed by 12 hex digits: what an interrupted durable write leaves.
bool isTemporaryName(std::string_view name)
{
    constexpr std::string_view marker = ".tmp-";
    constexpr std::size_t digits = 12;
    if (name.size() < marker.size() + digits + 1)
        return false;
    const std::string_view tail = name.substr(name.size() - digits - marker.size());
    if (tail.substr(0, marker.size()) != marker)
        return false;
    return tail.substr(marker.size()).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool isDigitsAt(std::string_view text, std::size_t at, std::size_t count)
{
    if (text.size() < at + count)
        return false;
    return text.substr(at, count).find_first_not_of("0123456789") == std::string_view::npos;
}

// "HH-mm-ss": the time of day every name Lumora writes in the media folders begins with.
bool isTimeOfDay(std::string_view text)
{
    return text.size() == 8 && isDigitsAt(text, 0, 2) && text[2] == '-' && isDigitsAt(text, 3, 2) && text[5] == '-' &&
           isDigitsAt(text, 6, 2);
}

std::string_view withoutSealing(std::string_view name)
{
    return name.ends_with(".enc") ? name.substr(0, name.size() - 4) : name;
}

// A frame image as the frame store names it: "HH-mm-ss-SSS.jpg", plain or sealed.
bool isFrameName(std::string_view name)
{
    name = withoutSealing(name);
    return name.size() == 16 && isTimeOfDay(name.substr(0, 8)) && name[8] == '-' && isDigitsAt(name, 9, 3) &&
           name.substr(12) == ".jpg";
}

// A chunk as the chunk manager names it: "HH-mm-ss.mp4" or, when that name
// was taken, "HH-mm-ss_N.mp4", plain or sealed.
bool isChunkName(std::string_view name)
{
    name = withoutSealing(name);
    if (name.size() < 12 || !isTimeOfDay(name.substr(0, 8)) || !name.ends_with(".mp4"))
        return false;
    const std::string_view suffix = name.substr(8, name.size() - 12);
    return suffix.empty() || (suffix.size() > 1 && suffix[0] == '_' && isDigitsAt(suffix, 1, suffix.size() - 1));
}

// A track as the recorder ("meeting-...") or the import ("imported-...") names it.
bool isAudioName(std::string_view name)
{
    return name.starts_with("meeting-") || name.starts_with("imported-");
}

std::optional<Date> lastWritten(const std::filesystem::path &path)
{
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0)
        return std::nullopt;
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::seconds(info.st_mtim.tv_sec) +
                                                           std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

bool writtenBefore(const std::filesystem::path &path, Date moment)
{
    const std::optional<Date> written = lastWritten(path);
    return written && *written < moment;
}

// Removes the temporary files below `folder` (only in it unless `recursive`) written before `moment`.
int removeTemporaryFiles(const std::filesystem::path &folder, bool recursive, Date moment)
{
    int removed = 0;
    std::error_code error;
    auto consider = [&](const std::filesystem::directory_entry &entry) {
        std::error_code ignored;
        if (entry.is_regular_file(ignored) && isTemporaryName(entry.path().filename().string()) &&
            writtenBefore(entry.path(), moment) && FileIO::removeFile(entry.path()))
            ++removed;
    };
    if (recursive) {
        for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end;
             it.increment(error))
            consider(*it);
    } else {
        for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
            consider(*it);
    }
    return removed;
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
    std::filesystem::path file;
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
// that moment that no row names; how many of the latter went.
int sweepFrameFiles(Database &database, const FrameStore &frameStore, std::optional<Date> everythingOlderThan,
                    Counts &counts)
{
    const std::filesystem::path &base = frameStore.baseDirectory();
    std::map<std::string, std::vector<FrameFile>> byDay;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(base, error), end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        if (!it->is_regular_file(ignored))
            continue;
        std::string relative = it->path().lexically_relative(base).generic_string();
        if (relative.size() > 4 && relative.compare(relative.size() - 4, 4, ".enc") == 0)
            relative.resize(relative.size() - 4);
        if (relative.size() < 4 || relative.compare(relative.size() - 4, 4, ".jpg") != 0)
            continue;
        const std::string folder = folderOf(relative);
        if (!folder.empty())
            byDay[folder].push_back({relative, it->path()});
    }

    int unnamed = 0;
    for (const auto &[folder, files] : byDay) {
        std::vector<std::string> paths;
        for (const FrameFile &frame : files)
            paths.push_back(frame.relativePath);
        const std::optional<std::map<std::string, bool>> states = frameStatesOfDay(database, folder, paths);
        if (!states)
            continue;
        for (const FrameFile &frame : files) {
            const auto state = states->find(frame.relativePath);
            if (state != states->end()) {
                if (state->second && frameStore.deleteFrame(frame.relativePath))
                    ++counts.packedFrameImages;
            } else if (everythingOlderThan && isFrameName(frame.file.filename().string()) &&
                       writtenBefore(frame.file, *everythingOlderThan) && FileIO::removeFile(frame.file)) {
                ++unnamed;
            }
        }
    }
    return unnamed;
}

// The day folders and names of every file the recordings' rows name.
std::set<std::string> ownedRecordingFiles(const std::vector<std::string> &recorded,
                                          const std::filesystem::path &audioFolder)
{
    std::set<std::string> owned;
    for (const std::string &path : recorded)
        for (const std::filesystem::path &file : Database::recordingFiles(audioFolder, path))
            if (const std::optional<std::string> key = Database::recordingKey(file.lexically_relative(audioFolder)))
                owned.insert(*key);
    return owned;
}

enum class SealedAudio { keep, remove };

// Tracks of Lumora's names below the audio folder, written before `moment`,
// that no recording names: the recorder's ("meeting-...") and the import's
// ("imported-..."). Sealed files only with SealedAudio::remove.
int removeUnownedAudio(const std::filesystem::path &audioFolder, Database &database, Date moment, SealedAudio sealed)
{
    const std::optional<std::vector<std::string>> recorded = database.getAllAudioPaths();
    if (!recorded)
        return 0; // a partial list would disown the rest
    const std::set<std::string> owned = ownedRecordingFiles(*recorded, audioFolder);
    int removed = 0;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(audioFolder, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code ignored;
        const std::string name = it->path().filename().string();
        if (!it->is_regular_file(ignored) || (name.ends_with(".enc") && sealed == SealedAudio::keep) ||
            isTemporaryName(name) || !isAudioName(name))
            continue;
        const std::optional<std::string> key = Database::recordingKey(it->path().lexically_relative(audioFolder));
        if (!key || owned.contains(*key) || !writtenBefore(it->path(), moment))
            continue;
        if (FileIO::removeFile(it->path()))
            ++removed;
    }
    return removed;
}

// Chunks of Lumora's names, plain or sealed, written before `moment` that no
// chunk row names: a kill between a chunk's file and its row. Their frames keep
// their images until the row is committed, so nothing is lost with them.
int removeUnnamedChunks(const std::filesystem::path &chunksFolder, Database &database, Date moment)
{
    int removed = 0;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(chunksFolder, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code ignored;
        const std::string name = it->path().filename().string();
        if (!it->is_regular_file(ignored) || !isChunkName(name) || !writtenBefore(it->path(), moment))
            continue;
        std::string relative = it->path().lexically_relative(chunksFolder).generic_string();
        if (relative.ends_with(".enc"))
            relative.resize(relative.size() - 4);
        if (!database.isChunkPathInUse(relative) && FileIO::removeFile(it->path()))
            ++removed;
    }
    return removed;
}

// Removes the files of the deletions an earlier run noted and did not finish,
// then forgets the notes; how many files went. A file that a row names by now
// stays: its name was taken again (the clock went back) after the deletion.
int finishNotedDeletions(const std::filesystem::path &dataRoot, Database &database, const FrameStore &frameStore,
                         Date launchedAt)
{
    using Kind = Database::NotedDeletion::Kind;
    const std::optional<std::vector<Database::NotedDeletion>> notes = database.notedDeletions();
    if (!notes || notes->empty())
        return 0;
    const std::filesystem::path audioFolder = dataRoot / "audio";
    const std::filesystem::path chunksFolder = dataRoot / "chunks";
    const std::optional<std::vector<std::string>> recorded = database.getAllAudioPaths();
    const std::optional<std::set<std::string>> ownedAudio =
        recorded ? std::optional(ownedRecordingFiles(*recorded, audioFolder)) : std::nullopt;
    int removed = 0;
    std::map<Kind, std::vector<std::string>> finished;
    for (const Database::NotedDeletion &note : *notes) {
        switch (note.kind) {
        case Kind::audio:
            if (!ownedAudio)
                continue; // the store cannot tell what is still named: the note waits
            for (const std::filesystem::path &file : Database::recordingFiles(audioFolder, note.path)) {
                const std::optional<std::string> key = Database::recordingKey(file.lexically_relative(audioFolder));
                if (key && !ownedAudio->contains(*key) && FileIO::removeFile(file))
                    ++removed;
            }
            break;
        case Kind::frame: {
            const std::optional<bool> named = isFrameImageNamed(database, note.path);
            if (!named)
                continue;
            if (!*named && frameStore.deleteFrame(note.path))
                ++removed;
            break;
        }
        case Kind::chunk:
            if (!database.isChunkPathInUse(note.path)) {
                const std::filesystem::path plain = chunksFolder / note.path;
                std::filesystem::path sealed = plain;
                sealed += ".enc";
                for (const std::filesystem::path &file : {plain, sealed})
                    if (FileIO::removeFile(file))
                        ++removed;
            }
            break;
        case Kind::everything: {
            if (!ownedAudio)
                continue;
            // What was written after the deletion is not the deletion's; a note
            // without its moment (an earlier version's) reaches to this start.
            const Date moment = std::min(Database::deletionMoment(note.path).value_or(launchedAt), launchedAt);
            Counts ignored;
            removed += sweepFrameFiles(database, frameStore, moment, ignored);
            removed += removeUnnamedChunks(chunksFolder, database, moment);
            removed += removeUnownedAudio(audioFolder, database, moment, SealedAudio::remove);
            break;
        }
        }
        finished[note.kind].push_back(note.path);
    }
    for (const auto &[kind, paths] : finished)
        database.forgetDeletions(kind, paths);
    return removed;
}

} // namespace

Counts sweepAtLaunch(const std::filesystem::path &dataRoot, Database &database, const FrameStore &frameStore,
                     Date launchedAt)
{
    Counts counts;
    counts.notedDeletionFiles = finishNotedDeletions(dataRoot, database, frameStore, launchedAt);
    counts.temporaryFiles += removeTemporaryFiles(dataRoot, false, launchedAt);
    for (const char *folder : mediaFolders)
        counts.temporaryFiles += removeTemporaryFiles(dataRoot / folder, true, launchedAt);
    counts.unnamedFrames = sweepFrameFiles(database, frameStore, launchedAt, counts);
    counts.unownedAudio = removeUnownedAudio(dataRoot / "audio", database, launchedAt, SealedAudio::keep);
    counts.unnamedChunks = removeUnnamedChunks(dataRoot / "chunks", database, launchedAt);
    Console::log("Storage", "launch sweep removed " + std::to_string(counts.temporaryFiles) + " temporary files, " +
                                std::to_string(counts.unnamedFrames) + " frame files without a row, " +
                                std::to_string(counts.packedFrameImages) + " images of packed frames and " +
                                std::to_string(counts.unownedAudio) + " plain audio files without a recording, " +
                                std::to_string(counts.unnamedChunks) + " chunks without a row and " +
                                std::to_string(counts.notedDeletionFiles) + " files of unfinished deletions");
    return counts;
}

int removePackedFrameImages(Database &database, const FrameStore &frameStore)
{
    Counts counts;
    sweepFrameFiles(database, frameStore, std::nullopt, counts);
    return counts.packedFrameImages;
}

} // namespace LeftoverSweep
