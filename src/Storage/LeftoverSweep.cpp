#include "Storage/LeftoverSweep.h"

#include "Platform/Core/Console.h"
#include "Platform/Core/FileIO.h"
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
#include <sys/stat.h>
#include <vector>

namespace LeftoverSweep {
namespace {

using MediaFileNames::Folder;

// Whether `file`, found below the media folder `mediaFolder` of kind `folder`, is one of Lumora's.
bool isOwnFile(Folder folder, const std::filesystem::path &mediaFolder, const std::filesystem::path &file)
{
    return MediaFileNames::isOwnFile(folder, file.lexically_relative(mediaFolder));
}

// A plain file itself: a link is never one, whatever it leads to.
bool isPlainFile(const std::filesystem::directory_entry &entry)
{
    std::error_code ignored;
    return entry.symlink_status(ignored).type() == std::filesystem::file_type::regular;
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

// Removes the temporary files written before `moment` directly in the data
// root (its own files') and, in the media folders' day folders, those of
// Lumora's names.
int removeTemporaryFiles(const std::filesystem::path &dataRoot, Date moment)
{
    int removed = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(dataRoot, error), end; !error && it != end; it.increment(error)) {
        if (isPlainFile(*it) && MediaFileNames::isTemporaryName(it->path().filename().string()) &&
            writtenBefore(it->path(), moment) && FileIO::removeFile(it->path()))
            ++removed;
    }
    for (const Folder folder : MediaFileNames::folders) {
        const std::filesystem::path mediaFolder = dataRoot / MediaFileNames::folderName(folder);
        error.clear();
        for (std::filesystem::recursive_directory_iterator it(mediaFolder, error), end; !error && it != end;
             it.increment(error)) {
            if (isPlainFile(*it) && MediaFileNames::isTemporaryName(it->path().filename().string()) &&
                isOwnFile(folder, mediaFolder, it->path()) && writtenBefore(it->path(), moment) &&
                FileIO::removeFile(it->path()))
                ++removed;
        }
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
        if (!isPlainFile(*it) || MediaFileNames::isTemporaryName(it->path().filename().string()) ||
            !isOwnFile(Folder::frames, base, it->path()))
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
            } else if (everythingOlderThan && writtenBefore(frame.file, *everythingOlderThan) &&
                       FileIO::removeFile(frame.file)) {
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
// that no recording names: the recorder's and the import's. Sealed files only
// with SealedAudio::remove.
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
        const std::string name = it->path().filename().string();
        if (!isPlainFile(*it) || (name.ends_with(".enc") && sealed == SealedAudio::keep) ||
            MediaFileNames::isTemporaryName(name) || !isOwnFile(Folder::audio, audioFolder, it->path()))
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
        const std::string name = it->path().filename().string();
        if (!isPlainFile(*it) || MediaFileNames::isTemporaryName(name) ||
            !isOwnFile(Folder::chunks, chunksFolder, it->path()) || !writtenBefore(it->path(), moment))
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
                if (key && MediaFileNames::isOwnFile(Folder::audio, *key) && !ownedAudio->contains(*key) &&
                    FileIO::removeFile(file))
                    ++removed;
            }
            break;
        case Kind::frame: {
            const std::optional<bool> named = isFrameImageNamed(database, note.path);
            if (!named)
                continue;
            if (!*named && MediaFileNames::isOwnFile(Folder::frames, note.path) && frameStore.deleteFrame(note.path))
                ++removed;
            break;
        }
        case Kind::chunk:
            if (MediaFileNames::isOwnFile(Folder::chunks, note.path) && !database.isChunkPathInUse(note.path)) {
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
    counts.temporaryFiles = removeTemporaryFiles(dataRoot, launchedAt);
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
