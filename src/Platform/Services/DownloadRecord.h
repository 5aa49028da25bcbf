#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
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
// Paths are kept relative to the folder; a recorded file outside it is never
// removed. Used by one thread at a time.
class DownloadRecord
{
public:
    static constexpr const char *fileName = ".lumora-download";
    enum class Keeping { inMemory, inFolder };
    // Which notes a removal covers.
    enum class Scope { thisRun, all };

    // Reads the folder's kept record, if there is one.
    DownloadRecord(std::filesystem::path folder, Keeping keeping);

    const std::filesystem::path &folder() const { return m_folder; }

    // Creates `path` with its missing parents (through `create`, which
    // creates them all), noting each folder that was missing and exists
    // afterwards. Throws what `create` throws, and std::filesystem errors.
    void makeFolders(const std::filesystem::path &path,
                     const std::function<void(const std::filesystem::path &)> &create = nullptr);
    // Notes a file as written now, with its identity.
    void noteFile(const std::filesystem::path &file);
    // Notes every file below the folder as written, and the folder as made.
    void noteWholeFolder();

    // Whether `file` is the very file that a download wrote there.
    bool wrote(const std::filesystem::path &file) const;
    // How many of the noted files are still the ones written.
    std::size_t writtenCount() const;
    // Entries below the folder (files, links and folders, this record's own
    // file aside) that no download wrote or made, as paths relative to the
    // folder; at most `most` of them.
    std::vector<std::filesystem::path> othersThanWritten(std::size_t most) const;

    // Removes the files of the scope that are still the ones written, then
    // its folders that are left empty, deepest first; forgets what is gone or
    // was replaced. The kept record goes with its last note. Returns how many
    // files it removed.
    std::size_t removeWritten(Scope scope = Scope::all);

private:
    struct Note
    {
        bool isFolder = false;
        // Relative to the folder.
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
    std::filesystem::path absolute(const Note &note) const;
    bool isSameFile(const Note &note) const;
    // The identity of the file at `file`; false when there is no regular file.
    static bool identify(const std::filesystem::path &file, Note &note);
    void append(const Note &note);
    void load();
    void save() const;

    std::filesystem::path m_folder;
    Keeping m_keeping;
    std::vector<Note> m_notes;
};
