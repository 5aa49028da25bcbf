#pragma once

#include "Platform/Core/ConfinedFolder.h"

#include <filesystem>
#include <functional>
#include <map>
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

// The tracks of the recording whose row names `audioPath`, relative to the
// audio folder, by their plain names: the track it names and, for a
// microphone track, the system track beside it. Empty for a path of another shape.
std::vector<std::string> recordingTracks(const std::string &audioPath);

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
        // in a day folder, and a link or file that has taken a date folder's
        // place (the media folder's among them, with an empty `relative`).
        other,
        // A date folder, or the media folder itself (with an empty
        // `relative`), that the system would not open or list (EACCES, EIO,
        // EMFILE, ...): what it holds is unknown, Lumora's files perhaps
        // among them. `errorNumber` and `reason` say why.
        unreadFolder,
    };
    Kind kind;
    // The folder it lies in, opened without following a link: remove it
    // through this folder (ConfinedFolder::removeListed() with `entry`).
    const ConfinedFolder &folder;
    // From the media folder ("yyyy/MM/dd/<name>" for an own file).
    std::string relative;
    // As the folder's listing gave it.
    ConfinedEntry entry;
    // For an unread folder: the system's error number, and the refusal's line.
    int errorNumber = 0;
    std::string reason;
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

// Calls `visit` for every plain file of an own name that walkMediaFolder()
// meets; the folders it could not look into, each as "<path> <why>".
std::vector<std::string> forEachOwnFile(const ConfinedFolder &root, Folder folder,
                                        const std::function<void(const FoundFile &)> &visit);

// What one removal of a file of Lumora's found, as every remover answers.
struct Removal
{
    enum class Outcome {
        // The file is gone, by this removal.
        removed,
        // Nothing of Lumora's was at the name (or the name lies outside the
        // media folder, or is of no own name where only those go).
        gone,
        // Something that is not Lumora's file has the name, or stands on the
        // way in a folder's place (another file, a link, a folder, a FIFO):
        // it stays, untouched.
        replaced,
        // The system refused (EACCES, EIO, EMFILE, EPERM on an immutable
        // file, ...): the file may still be there.
        failed,
        // The look at the name failed otherwise than with "nothing there"
        // (EACCES, EIO, EMFILE, ...): whether a file is there is unknown, and
        // whatever is there stays.
        unknown,
    };
    Outcome outcome = Outcome::gone;
    // For a failure, the system's error number; 0 otherwise.
    int errorNumber = 0;
    // For a failure, an unknown or a replacement, the one line that says what was found.
    std::string reason;
    // For a failure to open a folder on the way (the day folder the system
    // would not open): that folder, as "<path> <why>"; what it holds is unknown.
    std::string unreadFolder;
};

// Removes the plain file `listed` from `folder`, as ConfinedFolder::removeListed() does, and answers.
Removal removeListed(const ConfinedFolder &folder, const ConfinedEntry &listed);

// Removes the plain file at `relative` (from the media folder, as a row of
// this root names it: whatever name the row gave it) below the data root
// `root`, reaching it without following a link: whatever lies there that is
// no plain file, or a link on the way, is never removed (replaced).
Removal removeNamedFile(const ConfinedFolder &root, Folder folder, const std::string &relative);

// The same for a file of an own name only, as a walk or a note finds it: a
// file of any other name is never removed (gone, as nothing of Lumora's is there).
Removal removeOwnFile(const ConfinedFolder &root, Folder folder, const std::string &relative);

struct Tally;

// Which names removeRecordedFile() removes.
enum class Names {
    // Lumora's own names only, as a note or a frame's row names them.
    ownOnly,
    // Whatever name the row gave it, as removeNamedFile() does.
    anyRowGave,
};

// Removes the file a row names by `relative` (its plain name, from the media
// folder) by each of its names, plain and sealed, as removeNamedFile() does,
// and counts it as one file (see FileCount). A folder on the way that could
// not be opened is named instead: whether the file is in it is unknown.
Tally removeRecordedFile(const ConfinedFolder &root, Folder folder, const std::string &relative, Names names);

// What a deletion's removals took and left, every deletion's one count:
// whether its note may be forgotten, and what the user is told stayed.
struct Tally
{
    // Lumora's files that went, each once whatever names it had.
    int removed = 0;
    // Lumora's files that the system would not let go: the deletion stays
    // noted, and the next start tries again. `leftFiles` names each with why
    // ("<path> cannot be removed: <why>").
    int ownLeft = 0;
    std::vector<std::string> leftFiles;
    // Lumora's files whose look failed ("<path> cannot be looked at: <why>"):
    // whether they are there is unknown, so the deletion stays noted too.
    std::vector<std::string> unknownFiles;
    // Files, links, folders and anything else that is not Lumora's, each
    // counted once as a walk meets it (a folder with all it holds), what took
    // the name of a file of Lumora's among them: left where they are.
    int othersLeft = 0;
    // Folders a walk could not look into ("<path> <why>"): what they hold is
    // unknown, so the deletion stays noted, and the next start tries again.
    std::vector<std::string> unreadFolders;

    // Counts one removal's answer.
    void add(const Removal &removal);
    // Notes a folder that could not be looked into, once however often it was met.
    void addUnreadFolder(const std::string &folder);
    Tally &operator+=(const Tally &other);
    // Whether nothing of Lumora's may be left: the deletion's note can go.
    bool isFinished() const { return ownLeft == 0 && unknownFiles.empty() && unreadFolders.empty(); }
    // Whether any of Lumora's files stayed, or may have: the deletion did not take all.
    bool isPartial() const { return !isFinished(); }
};

// What of Lumora's files a deletion left, for its log line: the files that
// stayed and those that could not be looked at, each named with why, and the
// folders that could not be read ("2 of Lumora's files could not be removed
// (<path> <why>; <path> <why>), 1 folder could not be read, ..."). Empty
// when nothing of Lumora's may be left.
std::string describeLeft(const Tally &tally);

// Counts the removals of Lumora's files one per file, whatever names it has
// and in whatever order they are met: a frame, chunk or track with its plain
// and its sealed name is one file (what an interrupted write left is one of
// its own). A file is left when the system kept any of its names, unknown
// when a look at one failed, removed when one went; a name another file took
// counts as an other file left. A walk meets the names of one day folder
// together: the count of a day folder is settled when the next one begins,
// and by finish().
class FileCount
{
public:
    explicit FileCount(Tally &into) : m_into(into) {}
    ~FileCount() { finish(); }
    FileCount(const FileCount &) = delete;
    FileCount &operator=(const FileCount &) = delete;

    // One removal of a name of a file; `relative` is from the media folder.
    void add(const std::string &relative, const Removal &removal);
    // Settles what was added.
    void finish();

private:
    struct Names
    {
        bool isRemoved = false;
        std::optional<std::string> left;
        std::optional<std::string> unknown;
    };
    Tally &m_into;
    std::string m_day;
    // Of the day folder being met, by the file's plain name.
    std::map<std::string, Names> m_files;
};

// Removes every file of an own name from the day folders of the media folders
// below `dataRoot`, then the date folders that are empty. Nothing else goes, and
// no link is followed: a media folder that is a link counts as one item left.
// Each file goes only while its name still leads to the file the walk listed.
// A data root or folder that cannot be looked into is counted unread.
// Blocking.
Tally removeOwnFiles(const std::filesystem::path &dataRoot);

// What a search for sealed files found.
struct SealedFileSearch
{
    bool isFound = false;
    // A folder the search could not look into ("<path> <why>"), the data root
    // among them: when nothing was found, a sealed file may lie there.
    std::optional<std::string> unreadFolder;
};

// Whether a day folder of a media folder below `dataRoot` holds a sealed file
// of an own name (or the temporary name of one): data that only the
// installation key opens, as walkMediaFolder() finds them; a file of any other
// name tells nothing. Blocking.
SealedFileSearch holdsSealedFile(const std::filesystem::path &dataRoot);

} // namespace MediaFileNames
