#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// What a models folder holds, by file: path, size and modification time.
// Two stamps differ when a file was added, removed, replaced or written, so
// models that were converted or downloaded into the folder are noticed.
class ModelFolderStamp
{
public:
    // An absent or unreadable folder stamps as empty.
    static ModelFolderStamp of(const std::filesystem::path &folder);

    bool operator==(const ModelFolderStamp &) const = default;

private:
    struct Entry
    {
        std::string path;
        std::uintmax_t size = 0;
        std::int64_t modified = 0;
        bool operator==(const Entry &) const = default;
    };
    std::vector<Entry> m_entries;
};
