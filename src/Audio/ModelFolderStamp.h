#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

class ConfinedFolder;
struct stat;

// What a models folder holds, by entry: path, type, size, inode, and
// modification and change times, and the folder's own inode and times. Two
// stamps differ when a file was added, removed, replaced (a rename over it,
// a folder swapped for another) or written, so models that were converted,
// downloaded or copied into the folder are noticed. Taking one reads no
// file's content: the folders are listed, and each entry asked of with
// fstatat.
//
// The folder is one that others can write: it is walked from its own
// descriptor, never following a link (a link is stamped as itself), and
// bounded, in entries and in depth. Past a bound the stamp holds what was
// seen and says that more was left, so that it still changes with what was
// seen, and with a folder's own modification time with what lies in it.
class ModelFolderStamp
{
public:
    static constexpr std::size_t mostEntries = 4096;
    // How many folders deep below the models folder the walk goes; a folder
    // deeper still is stamped itself, not walked into.
    static constexpr int deepestFolder = 8;

    // An absent or unreadable folder stamps as empty.
    static ModelFolderStamp of(const std::filesystem::path &folder);
    // The folder as it was opened: the one its descriptor holds, even when
    // another has been put at its path since.
    static ModelFolderStamp of(const ConfinedFolder &folder);

    // Whether anything stamped changed within `span` before now, or later
    // (by the wall clock). A file system keeps times only as finely as its
    // clock ticks: two writes within one tick that leave the same size
    // stamp alike, so only a stamp quiet for longer than a tick tells a
    // later change for certain.
    bool changedWithin(std::chrono::nanoseconds span) const;
    // Longer than the coarsest tick of a file system's times: a folder
    // quiet for as long is known to be as its stamp says.
    static constexpr std::chrono::milliseconds settlingTime{100};

    // Whether a bound left entries out.
    bool isCut() const { return m_isCut; }
    std::size_t entryCount() const { return m_entries.size(); }

    bool operator==(const ModelFolderStamp &) const = default;

private:
    struct Entry
    {
        std::string path;
        unsigned mode = 0;
        std::uintmax_t size = 0;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t modified = 0;
        std::int64_t changed = 0;
        bool operator==(const Entry &) const = default;
    };
    class Walk;
    static Entry entryOf(std::string path, const struct stat &status);

    // The folder itself, then what lies in it.
    Entry m_folder;
    std::vector<Entry> m_entries;
    bool m_isCut = false;
};
