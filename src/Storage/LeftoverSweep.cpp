#include "Storage/LeftoverSweep.h"

#include "Platform/Core/Console.h"
#include "Platform/Core/FileIO.h"
#include "Storage/Database.h"
#include "Storage/FrameStore.h"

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

enum class Scope { packedImagesOnly, everythingOlderThanLaunch };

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

// Walks the frames folder and removes the images of packed frames and, at launch,
// the frame images that no row names.
void sweepFrameFiles(Database &database, const FrameStore &frameStore, Scope scope, Date launchedAt, Counts &counts)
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
        const std::size_t slash = relative.rfind('/');
        if (slash == std::string::npos)
            continue;
        byDay[relative.substr(0, slash)].push_back({relative, it->path()});
    }

    for (const auto &[folder, files] : byDay) {
        // Only dated folders are judged; a frame's row was written within a day of
        // its folder's date whatever time zone either was in.
        const std::optional<std::chrono::sys_days> day = dayOfFolder(folder);
        if (!day)
            continue;
        std::vector<std::string> paths;
        for (const FrameFile &frame : files)
            paths.push_back(frame.relativePath);
        const std::optional<std::map<std::string, bool>> states =
            database.getFrameImageStates(paths, Date(*day - std::chrono::days(3)), Date(*day + std::chrono::days(4)));
        if (!states)
            continue;
        for (const FrameFile &frame : files) {
            const auto state = states->find(frame.relativePath);
            if (state != states->end()) {
                if (state->second && frameStore.deleteFrame(frame.relativePath))
                    ++counts.packedFrameImages;
            } else if (scope == Scope::everythingOlderThanLaunch && writtenBefore(frame.file, launchedAt)) {
                if (frameStore.deleteFrame(frame.relativePath))
                    ++counts.unnamedFrames;
            }
        }
    }
}

// A recording's file named by its day folders and its name ("yyyy/MM/dd/name"),
// so that rows still own their files after the data root has moved.
std::string dayAndName(const std::filesystem::path &path)
{
    std::vector<std::string> parts;
    for (const auto &part : path.lexically_normal())
        parts.push_back(part.string());
    const std::size_t first = parts.size() > 4 ? parts.size() - 4 : 0;
    std::string key;
    for (std::size_t at = first; at < parts.size(); ++at)
        key += (key.empty() ? "" : "/") + parts[at];
    return key;
}

// Plain tracks below the audio folder, written before `launchedAt`, that no
// recording names: the recorder's ("meeting-...") and the import's
// ("imported-..."). Sealed files are left alone.
int removeUnownedPlainAudio(const std::filesystem::path &audioFolder, Database &database, Date launchedAt)
{
    const std::optional<std::vector<std::string>> recorded = database.getAllAudioPaths();
    if (!recorded)
        return 0;
    std::set<std::string> owned;
    constexpr std::string_view micSuffix = "-mic.m4a";
    for (const std::string &path : *recorded) {
        owned.insert(dayAndName(path));
        // The row names the microphone track; the system track differs only in its suffix.
        if (path.ends_with(micSuffix))
            owned.insert(dayAndName(path.substr(0, path.size() - micSuffix.size()) + "-system.m4a"));
    }
    int removed = 0;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(audioFolder, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code ignored;
        const std::string name = it->path().filename().string();
        if (!it->is_regular_file(ignored) || name.ends_with(".enc") || isTemporaryName(name) ||
            !(name.starts_with("meeting-") || name.starts_with("imported-")))
            continue;
        if (owned.contains(dayAndName(it->path())) || !writtenBefore(it->path(), launchedAt))
            continue;
        if (FileIO::removeFile(it->path()))
            ++removed;
    }
    return removed;
}

// Removes the files of the deletions an earlier run noted and did not finish,
// then forgets the notes; how many files went.
int finishNotedDeletions(const std::filesystem::path &dataRoot, Database &database, const FrameStore &frameStore,
                         Date launchedAt)
{
    using Kind = Database::NotedDeletion::Kind;
    const std::optional<std::vector<Database::NotedDeletion>> notes = database.notedDeletions();
    if (!notes || notes->empty())
        return 0;
    int removed = 0;
    const auto removeWithTwin = [&](const std::filesystem::path &plain) {
        std::filesystem::path sealed = plain;
        sealed += ".enc";
        for (const std::filesystem::path &file : {plain, sealed})
            if (FileIO::removeFile(file))
                ++removed;
    };
    std::map<Kind, std::vector<std::string>> finished;
    for (const Database::NotedDeletion &note : *notes) {
        switch (note.kind) {
        case Kind::audio:
            for (const std::filesystem::path &file : Database::recordingFiles(note.path))
                if (FileIO::removeFile(file))
                    ++removed;
            break;
        case Kind::frame:
            if (frameStore.deleteFrame(note.path))
                ++removed;
            break;
        case Kind::chunk:
            removeWithTwin(dataRoot / "chunks" / note.path);
            break;
        case Kind::everything:
            // What this run has written since its start belongs to it.
            for (const char *folder : mediaFolders) {
                std::error_code error;
                for (std::filesystem::recursive_directory_iterator it(dataRoot / folder, error), end;
                     !error && it != end; it.increment(error)) {
                    std::error_code ignored;
                    if (it->is_regular_file(ignored) && writtenBefore(it->path(), launchedAt) &&
                        FileIO::removeFile(it->path()))
                        ++removed;
                }
            }
            break;
        }
        finished[note.kind].push_back(note.path);
    }
    for (const auto &[kind, paths] : finished)
        database.forgetDeletions(kind, paths);
    return removed;
}

// Chunks, plain or sealed, written before `launchedAt` that no chunk row names:
// a kill between a chunk's file and its row. Their frames keep their images
// until the row is committed, so nothing is lost with them.
int removeUnnamedChunks(const std::filesystem::path &chunksFolder, Database &database, Date launchedAt)
{
    int removed = 0;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(chunksFolder, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code ignored;
        const std::string name = it->path().filename().string();
        if (!it->is_regular_file(ignored) || isTemporaryName(name) || !writtenBefore(it->path(), launchedAt))
            continue;
        std::string relative = it->path().lexically_relative(chunksFolder).generic_string();
        if (relative.ends_with(".enc"))
            relative.resize(relative.size() - 4);
        if (!database.isChunkPathInUse(relative) && FileIO::removeFile(it->path()))
            ++removed;
    }
    return removed;
}

} // namespace

Counts sweepAtLaunch(const std::filesystem::path &dataRoot, Database &database, const FrameStore &frameStore,
                     Date launchedAt)
{
    Counts counts;
    counts.notedDeletionFiles = finishNotedDeletions(dataRoot, database, frameStore, launchedAt);
    counts.temporaryFiles += removeTemporaryFiles(dataRoot, false, launchedAt);
    for (const char *folder : {"frames", "chunks", "audio"})
        counts.temporaryFiles += removeTemporaryFiles(dataRoot / folder, true, launchedAt);
    sweepFrameFiles(database, frameStore, Scope::everythingOlderThanLaunch, launchedAt, counts);
    counts.unownedAudio = removeUnownedPlainAudio(dataRoot / "audio", database, launchedAt);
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
    sweepFrameFiles(database, frameStore, Scope::packedImagesOnly, Date(), counts);
    return counts.packedFrameImages;
}

} // namespace LeftoverSweep
