#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// What a models folder holds, by entry: path, size and modification time.
// Two stamps differ when a file was added, removed, replaced or written, so
// models that were converted or downloaded into the folder are noticed.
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

    // Whether a bound left entries out.
    bool isCut() const { return m_isCut; }
    std::size_t entryCount() const { return m_entries.size(); }

    bool operator==(const ModelFolderStamp &) const = default;

private:
    struct Entry
    {
        std::string path;
        std::uintmax_t size = 0;
        std::int64_t modified = 0;
        bool operator==(const Entry &) const = default;
    };
    class Walk;

    std::vector<Entry> m_entries;
    bool m_isCut = false;
};
