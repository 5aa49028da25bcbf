#pragma once

#include "Platform/Core/Bytes.h"
#include "Platform/Core/FailureCause.h"
#include "Platform/Core/FileDescriptor.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

// Files in a folder that others can write (a model folder, a download's
// folder) are opened one way, so that nothing planted there can reach
// outside it, block the caller or exhaust its memory:
// - the folder itself is opened once, by the path its caller names; every
//   path below it is walked from that descriptor one component at a time,
//   never following a link, and never leads upward;
// - a file is read only when the descriptor it was opened as is a plain
//   file (fstat on that descriptor, never a second look by path), with the
//   size that descriptor gives, and through that same descriptor, up to a
//   limit the caller names; a FIFO or a device is never waited on;
// - a file is written only when created anew (O_EXCL), or when an existing
//   plain file of this user's that has no other name (one link) is opened
//   without following a link: a file that is also another file's name is
//   never written through.
// Every refusal says in one line what was found: missing, a link, a FIFO,
// too large, a loop of links.

// Why a file or folder inside a confined folder cannot be used.
class ConfinedFileError : public std::runtime_error, public CausedFailure
{
public:
    enum class Kind { missing, link, notPlainFile, notFolder, tooLarge, loop, exists, unreadable, hardLinked };

    // Whether what was found is something put in a file's place (a link, a
    // second name of another file, a FIFO or a device): never used, only
    // removed by its name.
    bool isPlanted() const { return m_kind == Kind::link || m_kind == Kind::notPlainFile || m_kind == Kind::hardLinked; }

    // Says "<entry> <predicate>": reason() names the entry by `relative`
    // ("config.json is a FIFO, not a plain file"), what() by its whole path
    // below `folder`. An empty `relative` names the folder itself.
    ConfinedFileError(Kind kind, const std::filesystem::path &folder, const std::filesystem::path &relative,
                      const std::string &predicate, int errorNumber = 0);
    // A look at a name (an open of a folder, on the way or the one asked
    // for, a stat, a listing) that failed otherwise than with "nothing is
    // there": unreadable, with the system's error number, and the failed
    // look's cause (causeOfFailedLook), never the content's, since nothing
    // was found to refuse.
    static ConfinedFileError ofLook(const std::filesystem::path &folder, const std::filesystem::path &relative,
                                    const std::string &predicate, int errorNumber);

    Kind kind() const { return m_kind; }
    // The system's error number when a call failed (EIO, EMFILE, ...); 0 for a refusal of what was found.
    int errorNumber() const { return m_errorNumber; }
    // Whether a call failed otherwise than with "nothing is there": what lies
    // at the name is unknown, never gone nor refused.
    bool isFailedLook() const { return m_errorNumber != 0 && !isNothingThere(m_errorNumber); }
    // The system's when a call failed, the content's when what was found is
    // refused; a failed look's as ofLook() says.
    FailureCause failureCause() const noexcept override { return m_cause; }
    // The one line without the folder's path, for messages that name the folder already.
    const std::string &reason() const { return m_reason; }
    // "Could not <verb> <whole path>: it <predicate>", as the plain file
    // functions word their failures.
    std::string couldNot(const std::string &verb) const;

private:
    Kind m_kind;
    int m_errorNumber = 0;
    FailureCause m_cause;
    std::string m_reason;
    std::string m_where;
    std::string m_predicate;
};

// What lies at a name inside a confined folder, as lstat sees it.
struct ConfinedEntry
{
    enum class Type { file, folder, link, other };
    std::string name;
    Type type = Type::other;
    std::uint64_t size = 0;
    // When a plain file was last written; the epoch for anything else.
    std::chrono::system_clock::time_point modified;
    // Which file a plain file is (its device and inode number), so that a
    // later removal can tell it from whatever has taken its name since; 0 for
    // anything else.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// A plain file opened inside a confined folder. Copies share the descriptor.
class ConfinedFile
{
public:
    ConfinedFile(FileDescriptor descriptor, std::uint64_t size, std::filesystem::path path);

    int descriptor() const { return m_descriptor->get(); }
    // The size its descriptor gave when it was opened.
    std::uint64_t size() const { return m_size; }
    // Its whole path, for messages.
    const std::filesystem::path &path() const { return m_path; }

    // The whole file; ConfinedFileError (tooLarge) when it holds more than
    // `limit` bytes, whatever its size said when it was opened.
    std::string readAll(std::uint64_t limit) const;
    // Exactly `count` bytes from `offset`; ConfinedFileError (unreadable)
    // when the file ends first or cannot be read.
    void readAt(std::uint64_t offset, void *into, std::uint64_t count) const;
    // Up to `count` bytes from `offset`: fewer only where the file ends.
    std::string readUpTo(std::uint64_t offset, std::uint64_t count) const;

private:
    std::shared_ptr<FileDescriptor> m_descriptor;
    std::uint64_t m_size = 0;
    std::filesystem::path m_path;
};

class ConfinedFolder
{
public:
    // Opens `folder` as a folder. A link on the folder's own path is followed,
    // since the caller names it; a loop of links, a file in its place or
    // nothing there is refused with ConfinedFileError.
    explicit ConfinedFolder(std::filesystem::path folder);
    // None when nothing is at `folder`; refuses everything else that is no folder.
    static std::optional<ConfinedFolder> openIfPresent(const std::filesystem::path &folder);

    const std::filesystem::path &path() const { return m_path; }
    int descriptor() const { return m_descriptor->get(); }

    // Whether `relative` stays strictly inside a folder: not empty, not
    // absolute, no empty, "." or ".." component, no NUL.
    static bool isInside(const std::filesystem::path &relative);

    // The folder at `relative`, reached without following a link.
    ConfinedFolder folder(const std::filesystem::path &relative) const;
    std::optional<ConfinedFolder> folderIfPresent(const std::filesystem::path &relative) const;
    // The folder at `relative`, each missing folder on the way made (mode
    // 0755) and every step reached without following a link; refuses what
    // stands on the way and is no folder (a link included). `made` receives
    // the folders it made, outermost first.
    ConfinedFolder makeFolders(const std::filesystem::path &relative, std::vector<std::filesystem::path> *made = nullptr) const;

    // The folder at `relative`, each folder on the way made where missing
    // (mode 0700) and reached without following a link; the folder itself
    // loses any access of group and others, through its own descriptor.
    // Refuses (ConfinedFileError) a link or anything but a folder on the way:
    // nothing outside this folder is ever made or changed. `made` receives
    // the folders it made, outermost first.
    ConfinedFolder makePrivateFolder(const std::filesystem::path &relative,
                                     std::vector<std::filesystem::path> *made = nullptr) const;

    // What lies at `relative`, never followed; none when nothing does (or a
    // folder on the way is missing or no folder). Throws ConfinedFileError
    // when a folder on the way is a link, and (ofLook: unreadable, with the
    // system's error number) when a folder on the way cannot be opened or the
    // look itself fails: what lies there is unknown then, never "nothing". Its
    // `name` is `relative` as asked ("a/b" for "a/b"), so that removeListed()
    // finds it where it was found.
    std::optional<ConfinedEntry> entry(const std::filesystem::path &relative) const;

    // The entries directly in the folder, at most `most` of them, "." and
    // ".." aside; `isCut` says that more were left unread. Throws as
    // readEntries() does: a listing is whole, or cut where `isCut` says.
    struct Listing
    {
        std::vector<ConfinedEntry> entries;
        bool isCut = false;
    };
    Listing list(std::size_t most) const;

    // Reads the open folder `folder` (named `path` in messages) through a
    // descriptor of its own and hands `visit` each entry as list() gives it;
    // `visit` returns false to stop. Throws ConfinedFileError (unreadable,
    // with the system's error number) when the folder cannot be listed, when
    // its listing fails part-way, or when an entry cannot be looked at (one
    // gone since it was listed is skipped): a folder read in part is never
    // taken for the whole of it.
    static void readEntries(int folder, const std::filesystem::path &path,
                            const std::function<bool(ConfinedEntry &&)> &visit);

    // Opens the plain file at `relative` for reading. Refuses (with
    // ConfinedFileError) a link, anything that is not a plain file, and a
    // file larger than `byteLimit`, without waiting on any of them.
    ConfinedFile openFile(const std::filesystem::path &relative, std::uint64_t byteLimit) const;
    // The same, none when nothing is at `relative`.
    std::optional<ConfinedFile> openFileIfPresent(const std::filesystem::path &relative, std::uint64_t byteLimit) const;
    // The whole plain file at `relative`, of at most `byteLimit` bytes.
    std::string readFile(const std::filesystem::path &relative, std::uint64_t byteLimit) const;

    // Creates a plain file at `relative` that was not there (O_EXCL, a link
    // in its place counts as there), open for writing.
    FileDescriptor createFile(const std::filesystem::path &relative, unsigned mode = 0600) const;
    // Removes whatever file or link is at `relative` (a link itself, never
    // what it leads to), then creates the file anew.
    FileDescriptor replaceFile(const std::filesystem::path &relative, unsigned mode = 0600) const;
    // Opens the plain file at `relative` to write on: only a file of this
    // user's with no other name, never through a link, never a FIFO or a
    // device (hardLinked for a file that has other names too).
    FileDescriptor openFileForWriting(const std::filesystem::path &relative) const;
    // Writes `bytes` under a fresh temporary name beside `relative`, flushes
    // it and renames it over `relative`: the file holds its old content or
    // all of the new one.
    void writeFileDurably(const std::filesystem::path &relative, const Bytes &bytes, unsigned mode = 0600) const;
    // The same, but only while nothing (not even a link) is at `relative`:
    // false, and nothing written, when something is.
    bool writeFileDurablyIfAbsent(const std::filesystem::path &relative, const Bytes &bytes, unsigned mode = 0600) const;

    // What placeTemporary() does with something already at the name.
    enum class IfTaken { replace, keep };
    // Gives the finished file `temporary` the name `relative`: over what is
    // there (replace), or only while nothing, not even a link, is (keep; false
    // then). The temporary name is gone afterwards, whatever happens.
    bool placeTemporary(const std::filesystem::path &temporary, const std::filesystem::path &relative,
                        IfTaken taken) const;
    // Renames within the folder; neither side is followed if it is a link.
    void rename(const std::filesystem::path &from, const std::filesystem::path &to) const;
    // The same, but only while nothing (not even a link) is at `to`: false,
    // and `from` left as it is, when something is.
    bool renameIfAbsent(const std::filesystem::path &from, const std::filesystem::path &to) const;
    // Removes the file or link at `relative`; false when nothing was there.
    bool remove(const std::filesystem::path &relative) const;

    // What removeListed() found at the listed name.
    enum class Listed { removed, missing, replaced };
    // Removes the plain file `listed` (as list() or entry() gave it; a name
    // with folders in it is walked to from here, as entry() was) only while
    // its name still leads to that very file: the name is first moved aside
    // to a fresh temporary name in the same folder, what lies there is
    // compared with the listed file, and only a match is unlinked. Anything
    // else that has taken the name (another file, a second name of a file
    // outside, a link, a folder) is put back as it was, untouched: replaced.
    // Throws ConfinedFileError, with the system's error number, when the name
    // cannot be moved or removed (then the entry stays at its name), or when
    // what took it cannot be put back (the message names where it stays).
    Listed removeListed(const ConfinedEntry &listed) const;
    // Removes the folder at `relative` when it is empty (a link in its place
    // is no folder, and stays); whether no folder is left there. False when
    // the folder, or one on its way, could not be looked at: it may be there.
    bool removeFolderIfEmpty(const std::filesystem::path &relative) const;
    // The folder that holds `relative` (this one for a single name), reached
    // without following a link; none when a folder on the way is missing,
    // no folder or a link. Throws ConfinedFileError (ofLook) when a folder on
    // the way could not be looked at.
    std::optional<ConfinedFolder> parentOf(const std::filesystem::path &relative) const;

    // openFileIfPresent() for a file that must be this folder's own alone:
    // also refuses (hardLinked) a plain file that has another name too, which
    // may be any file of the user's, without reading a byte of it.
    std::optional<ConfinedFile> openOwnFileIfPresent(const std::filesystem::path &relative,
                                                     std::uint64_t byteLimit) const;

private:
    ConfinedFolder(std::shared_ptr<FileDescriptor> descriptor, std::filesystem::path path);
    ConfinedFolder makeFoldersWithMode(const std::filesystem::path &relative, mode_t mode,
                                       std::vector<std::filesystem::path> *made) const;
    // Writes `bytes` to a fresh temporary file beside `relative`, flushed; its name.
    std::filesystem::path writeTemporaryBeside(const std::filesystem::path &relative, const Bytes &bytes,
                                               unsigned mode) const;

    // The folder holding `relative`, and its name there.
    struct Place
    {
        FileDescriptor parent;
        std::string name;
    };
    // Throws ConfinedFileError; with `mayBeMissing`, a missing folder on the way gives none.
    std::optional<Place> placeOf(const std::filesystem::path &relative, bool mayBeMissing) const;
    [[noreturn]] void refuse(ConfinedFileError::Kind kind, const std::filesystem::path &relative,
                             const std::string &predicate, int errorNumber = 0) const;
    // Throws ConfinedFileError::ofLook for `relative`.
    [[noreturn]] void failLook(const std::filesystem::path &relative, const std::string &predicate, int errorNumber) const;
    // What fstat says of the opened `descriptor`, refused unless it is a plain file.
    struct stat plainFileStatus(int descriptor, const std::filesystem::path &relative) const;
    enum class Wanted { folder, plainFile };
    // Throws why `name` in the folder `parent` (at `relative`) could not be
    // opened as what was wanted, after `error`; returns when nothing is there.
    void explainFailedOpen(int parent, const std::string &name, const std::filesystem::path &relative, int error,
                           Wanted wanted) const;

    std::shared_ptr<FileDescriptor> m_descriptor;
    std::filesystem::path m_path;
};
