#pragma once

#include "Platform/Core/ConfinedFolder.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The names Lumora gives the files it writes in its media folders below the
// data root, and nothing else: whatever else lies there (a user's notes, a
// photo, a track of another program's) is never removed, sealed or moved.
//
// Every file sits in a day folder "yyyy/MM/dd" of its media folder and is
// named after the local time it began, plain or sealed (with ".enc"):
// - frames: "HH-mm-ss-SSS.jpg";
// - chunks: "HH-mm-ss.mp4", or "HH-mm-ss_N.mp4" when that name was taken;
// - audio: a recording's tracks "meeting-HH-mm-ss-mic.m4a" and
//   "meeting-HH-mm-ss-system.m4a" (with "-N", N from 2, after the time when a
//   recording of the same second was there), and an imported file
//   "imported-HH-mm-ss.<extension>" with the extension it was imported with;
// - the temporary file of an interrupted durable write of any of those: its
//   name, ".tmp-" and 12 lower-case hex digits.
namespace MediaFileNames {

enum class Folder { frames, chunks, audio };

// The media folders, in the order they are walked.
inline constexpr Folder folders[] = {Folder::frames, Folder::chunks, Folder::audio};

// The media folder's name below the data root.
const char *folderName(Folder folder);

// "<name>.tmp-" followed by 12 lower-case hex digits: what an interrupted durable write leaves.
bool isTemporaryName(std::string_view name);

// A file the writers of `folder` name so, plain or sealed; no temporary name.
bool isRecordedName(Folder folder, std::string_view name);

// A recorded name or the temporary name of one.
bool isOwnName(Folder folder, std::string_view name);

// A day folder "yyyy/MM/dd", relative to its media folder.
bool isDayFolder(const std::filesystem::path &relative);

// A file of an own name in a day folder; `relative` is from the media folder
// ("2026/12/16/10-00-00-000.jpg.enc").
bool isOwnFile(Folder folder, const std::filesystem::path &relative);

// The day folders and name of a recording's file ("yyyy/MM/dd/name"): the
// last four components of the path a row holds, by which the row owns its
// file below the audio folder of whichever data root it is read in (a root
// that has moved or was copied, and a relative path, alike). None for a path
// of another shape.
std::optional<std::string> recordingKey(const std::filesystem::path &path);

// The files of the recording whose row names `audioPath`, relative to the
// audio folder: the track it names and, for a microphone track, the system
// track beside it, each plain and sealed. Empty for a path of another shape.
std::vector<std::string> recordingFiles(const std::string &audioPath);

// What a walk of a media folder meets.
struct WalkedEntry
{
    enum class Kind {
        // A plain file of an own name in a day folder.
        ownFile,
        // A date folder ("yyyy", "yyyy/MM" or "yyyy/MM/dd"), met once all it
        // holds has been met.
        dateFolder,
        // Anything else, never entered: a file of another name or outside a
        // day folder, a link, a FIFO, a folder that is no date folder or lies
        // in a day folder, and a folder that could not be opened or read
        // (the media folder itself among them, with an empty `relative`).
        other,
    };
    Kind kind;
    // The folder it lies in, opened without following a link: remove it
    // through this folder (ConfinedFolder::removeListed() with `entry`).
    const ConfinedFolder &folder;
    // From the media folder ("yyyy/MM/dd/<name>" for an own file).
    std::string relative;
    // As the folder's listing gave it.
    ConfinedEntry entry;
};

// Whether a walk goes on after an entry.
enum class Walk { on, stop };

// The one walk of the media folder `folder` below the data root `root`, for
// every reader and remover of Lumora's files. Only date folders are entered,
// depth first, each by descriptor from the one above and never through a link
// (neither a media folder nor a date folder that is one: what lies behind it
// is never seen). Lumora's files lie three folders down and nothing deeper is
// ever entered, so that a tree planted in a media folder, however deep, is one
// entry met and costs no descriptor nor stack below the day folders.
// Nothing when the media folder is missing.
void walkMediaFolder(const ConfinedFolder &root, Folder folder, const std::function<Walk(const WalkedEntry &)> &visit);

// A plain file of an own name that a walk found in a day folder.
struct FoundFile
{
    // The day folder, opened without following a link: remove the file
    // through it (ConfinedFolder::removeListed() with `entry`).
    const ConfinedFolder &dayFolder;
    // From the media folder: "yyyy/MM/dd/<name>".
    std::string relative;
    ConfinedEntry entry;
};

// Calls `visit` for every plain file of an own name that walkMediaFolder() meets.
void forEachOwnFile(const ConfinedFolder &root, Folder folder, const std::function<void(const FoundFile &)> &visit);

// Removes the plain file at `relative` (from the media folder, as a row of
// this root names it: whatever name the row gave it) below the data root
// `root`, reaching it without following a link. False when nothing was
// removed: nothing there, a path that leaves the media folder, or a link or
// something else than a plain file on the way or in its place (then `error`,
// when given, says why).
bool removeNamedFile(const ConfinedFolder &root, Folder folder, const std::string &relative,
                     std::string *error = nullptr);

// The same for a file of an own name only, as a walk or a note finds it: a
// file of any other name is never removed.
bool removeOwnFile(const ConfinedFolder &root, Folder folder, const std::string &relative,
                   std::string *error = nullptr);

// Whether a plain file lies at `relative` (from the media folder) below the
// data root `root`, reached without following a link: after a removal, what
// it could not take. A link or anything else in its place or on the way is no
// file Lumora wrote; a place that cannot be looked at counts as holding one,
// so that a deletion in doubt is tried again rather than forgotten.
bool holdsPlainFile(const ConfinedFolder &root, Folder folder, const std::string &relative);

// What a removal of Lumora's files left and took.
struct Removal
{
    int removed = 0;
    // Files, links, folders and anything else that is not Lumora's, each
    // counted once as the walk meets it (a folder with all it holds), and
    // Lumora's files that could not be removed.
    int left = 0;
};

// Removes every file of an own name from the day folders of the media folders
// below `dataRoot`, then the date folders that are empty. Nothing else goes, and
// no link is followed: a media folder that is a link counts as one item left.
// Each file goes only while its name still leads to the file the walk listed.
// Blocking.
Removal removeOwnFiles(const std::filesystem::path &dataRoot);

// Whether a day folder of a media folder below `dataRoot` holds a sealed file
// of an own name (or the temporary name of one): data that only the
// installation key opens, as walkMediaFolder() finds them; a file of any other
// name tells nothing. Blocking.
bool holdsSealedFile(const std::filesystem::path &dataRoot);

} // namespace MediaFileNames
