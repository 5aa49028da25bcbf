#pragma once

#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Services/ModelHubRules.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// What model downloads wrote below a folder: the files they put there, each
// known by its identity on disk (device, inode and time of birth, so that a
// file converted or copied to the same path since is another file), and the
// folders they made. A download that fails, a model that does not load and a
// purge of a damaged cache remove exactly that: a file the user placed or
// converted there, and a folder that still holds anything, stay. A written
// file damaged in place (cut short, overwritten) is still the download's.
//
// A kept record lives in the file ".lumora-download" inside the folder and
// follows every note as it is made, so that a later run still tells the
// downloads' files from the user's; a record in memory serves one download.
// Anything that can write into the folder can write the record too, so it is
// trusted for nothing outside: its paths are relative to the folder, a note
// that is absolute or leads upward is dropped as the record is read, and a
// removal walks each path from the folder without following any link. The
// folders a download made above its folder are remembered in memory alone,
// for that run. Used by one thread at a time.
class DownloadRecord
{
public:
    static constexpr const char *fileName = ".lumora-download";
    // The most notes a kept record holds: the files and folders one download
    // may create, and the folder itself.
    static constexpr std::size_t noteLimit =
        std::size_t(ModelHubRules::downloadFileLimit) + std::size_t(ModelHubRules::downloadFolderLimit) + 1;
    // The longest a note is written: its kind, five numbers of at most 20
    // characters, and the longest path a listing may name, quoted with each of
    // its characters escaped.
    static constexpr std::size_t noteByteLimit = 2 + 5 * 21 + 2 + 2 * ModelHubRules::repositoryPathByteLimit + 1;
    // The most a kept record may take on disk; a longer one is refused whole, unread.
    static constexpr std::size_t byteLimit = noteLimit * noteByteLimit;

    enum class Keeping { inMemory, inFolder };
    // Which notes a removal covers.
    enum class Scope { thisRun, all };

    // Reads the folder's kept record, if there is one. A record that is not a
    // plain file, or longer than byteLimit or noteLimit allow, counts as none,
    // and says so in the log: the folder's files then count as the user's.
    // Throws ConfinedFileError or FileError (of a cause of the moment) when
    // the folder or its record cannot be looked at, opened or read now (a
    // record whose permission was taken away included): a record is never
    // taken for none, nor written over, because a look or read failed.
    DownloadRecord(std::filesystem::path folder, Keeping keeping);

    const std::filesystem::path &folder() const { return m_folder; }

    // Creates `path` with its missing parents (through `create`, which
    // creates them all), noting each folder that was missing and exists
    // afterwards. Throws what `create` throws, std::filesystem errors, and
    // FileError when a kept record cannot be written or a folder on the way
    // cannot be looked at.
    void makeFolders(const std::filesystem::path &path,
                     const std::function<void(const std::filesystem::path &)> &create = nullptr);
    // Notes a file inside the folder as written now, with its identity.
    // Throws FileError when a kept record cannot be written, and
    // ConfinedFileError when the file cannot be looked at.
    void noteFile(const std::filesystem::path &file);
    // Notes every file below the folder as written, and the folder as made.
    // Throws FileError when a kept record cannot be written, and
    // ConfinedFileError when a folder below cannot be listed or a file looked at.
    void noteWholeFolder();

    // These look at the files they name: each throws ConfinedFileError (of a
    // cause of the moment) when a look fails, never answering as if nothing
    // were there.
    // Whether `file` is the very file that a download wrote there.
    bool wrote(const std::filesystem::path &file) const;
    // How many of the noted files are still the ones written.
    std::size_t writtenCount() const;
    // Entries below the folder (files, links and folders, this record's own
    // file aside) that no download wrote or made, as paths relative to the
    // folder; at most `most` of them.
    std::vector<std::filesystem::path> othersThanWritten(std::size_t most) const;

    // Removes the files of the scope that are still the ones written, then
    // its folders that are left empty, deepest first, and the folders this
    // run made above the folder once they are empty; forgets what is gone or
    // was replaced. What could not be looked at stays, and so does its note.
    // The kept record goes with its last note; one that cannot be written
    // afterwards is said in the log. Returns how many files it removed.
    std::size_t removeWritten(Scope scope = Scope::all);

private:
    struct Note
    {
        bool isFolder = false;
        // Relative to the folder, never leading out of it; "." for the folder itself.
        std::filesystem::path path;
        // The file's identity; a birth time of 0 when the file system keeps
        // none, and then its size and time of change must match as well.
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t birth = 0;
        std::uintmax_t size = 0;
        std::int64_t changed = 0;
        bool thisRun = false;
    };

    std::filesystem::path recordFile() const { return m_folder / fileName; }
    // The folder, opened by its path; none when it is not there or no folder.
    // Throws ConfinedFileError when it cannot be looked at.
    std::optional<ConfinedFolder> opened() const;
    // Visits the entries below the folder (this record's own file aside),
    // reached without following a link, until `visit` says to stop.
    void walk(const std::function<bool(const std::filesystem::path &relative, ConfinedEntry::Type type)> &visit) const;
    bool isSameFile(const Note &note) const;
    // The identity of the regular file at `relative`, reached from the folder
    // without following a link; false when there is none. Throws
    // ConfinedFileError when it cannot be looked at.
    bool identify(const std::filesystem::path &relative, Note &note) const;
    // Adds the note in memory, in place of one of the same path.
    void append(const Note &note);
    // Writes a kept record anew with every note. Throws FileError.
    void save() const;
    void load();

    std::filesystem::path m_folder;
    Keeping m_keeping;
    std::vector<Note> m_notes;
    // Folders above m_folder that this run made, as absolute paths.
    std::vector<std::filesystem::path> m_madeAbove;
};
