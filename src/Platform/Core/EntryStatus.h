#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

// What the system's look says of one entry (an open descriptor, or a name in
// an open folder, never followed), with the three answers of a look: there,
// nothing there (none), or the look failed (FileError::ofLook, with its cause,
// never taken for "nothing").
struct EntryStatus
{
    unsigned mode = 0;
    std::uint64_t size = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t links = 0;
    unsigned owner = 0;
    // Nanoseconds since the epoch.
    std::int64_t modified = 0;
    std::int64_t changed = 0;

    bool isFile() const;
    bool isFolder() const;

    // What `descriptor` holds; `path` names it in messages. Throws FileError (ofLook).
    static EntryStatus of(int descriptor, const std::filesystem::path &path);
    // The entry `name` of the open folder `folder`, never followed; none when
    // nothing is there. `path` names it in messages. Throws FileError (ofLook).
    static std::optional<EntryStatus> at(int folder, const std::string &name, const std::filesystem::path &path);
};
