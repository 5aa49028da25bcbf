#pragma once

#include "Platform/Core/Clock.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

class ConfinedFolder;
struct EntryStatus;

// What a models folder holds, by entry: path, type, size, inode, and
// modification and change times, and the folder's own inode and times. Two
// stamps differ when a file was added, removed, replaced (a rename over it,
// a folder swapped for another) or written, so models that were converted,
// downloaded or copied into the folder are noticed. Taking one reads no
// file's content: the folders are listed, and each entry asked of by name,
// never followed.
//
// The folder is one that others can write: it is walked from its own
// descriptor, never following a link (a link is stamped as itself), and
// bounded, in entries and in depth. Past a bound the stamp holds what was
// seen and says that more was left, so that it still changes with what was
// seen, and with a folder's own modification time with what lies in it.
//
// A stamp also keeps when it was taken, on the steady clock, so that whether
// a folder stands still is judged by how long it was seen alike, never by
// comparing its files' times with the wall clock (which may be set back, or
// run apart from a file system's own).
class ModelFolderStamp
{
public:
    static constexpr std::size_t mostEntries = 4096;
    // How many folders deep below the models folder the walk goes; a folder
    // deeper still is stamped itself, not walked into.
    static constexpr int deepestFolder = 8;

    // An absent or unreadable folder stamps as empty. The time taken is the clock's.
    static ModelFolderStamp of(const std::filesystem::path &folder, const Clock &clock = Clock::system());
    // The folder as it was opened: the one its descriptor holds, even when
    // another has been put at its path since.
    static ModelFolderStamp of(const ConfinedFolder &folder, const Clock &clock = Clock::system());

    // Whether the folder stood still from `earlier` to this stamp: both say
    // the same, and at least the settling time lies between them. A file
    // system keeps times only as finely as its clock ticks (a second or two
    // on some): two writes within one tick that leave the same size stamp
    // alike, so only stamps alike for longer than a tick tell that nothing
    // changed between them.
    bool isSteadySince(const ModelFolderStamp &earlier) const;
    // Longer than the coarsest tick of a file system's times.
    static constexpr std::chrono::milliseconds settlingTime{2500};
    Clock::SteadyTime takenAt() const { return m_takenAt; }

    // Whether a bound left entries out.
    bool isCut() const { return m_isCut; }
    // Whether every folder and entry seen could be asked of: false when a
    // call failed for what may pass (too many open files, a read error), so
    // that the stamp may differ from the folder's own without any change.
    bool isWhole() const { return m_isWhole; }
    std::size_t entryCount() const { return m_entries.size(); }

    // What the stamps say of their folders, whenever they were taken.
    bool operator==(const ModelFolderStamp &other) const
    {
        return m_folder == other.m_folder && m_entries == other.m_entries && m_isCut == other.m_isCut;
    }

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
    static Entry entryOf(std::string path, const EntryStatus &status);

    // The folder itself, then what lies in it.
    Entry m_folder;
    std::vector<Entry> m_entries;
    bool m_isCut = false;
    bool m_isWhole = true;
    Clock::SteadyTime m_takenAt{};
};
