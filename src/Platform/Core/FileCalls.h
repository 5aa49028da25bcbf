#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>

// The calls on a file or folder already open, and the few looks by path that
// FileIO has no shape for: each failure a FileError, every look decided by
// the one rule (isNothingThere, else FileError::ofLook). `path` and
// `folderPath` name the file or folder in messages.
namespace FileCalls {

// What the system says of the open `descriptor`. Throws FileError (ofLook).
struct stat statusOf(int descriptor, const std::filesystem::path &path);

// What lies at `name` in the open folder `folder`, never followed; none only
// when nothing is there. Throws FileError (ofLook).
std::optional<struct stat> statusIn(int folder, const std::string &name, const std::filesystem::path &folderPath);

// Reads `size` bytes from `offset`, going on after short and interrupted
// reads; fewer only where the file ends. Throws FileError.
std::size_t readAt(int descriptor, std::uint64_t offset, std::uint8_t *into, std::size_t size,
                   const std::filesystem::path &path);

// Empties the file. Throws FileError.
void truncate(int descriptor, const std::filesystem::path &path);

// Takes away every access of group and others (mode 0600). Throws FileError.
void restrictToOwner(int descriptor, const std::filesystem::path &path);

// Sets the file's modification time, its access time untouched. Throws FileError.
void setModified(int descriptor, const struct timespec &modified, const std::filesystem::path &path);

// Flushes the file's bytes (flushData) or also what names it (flush) to the
// disk. Throws FileError.
void flushData(int descriptor, const std::filesystem::path &path);
void flush(int descriptor, const std::filesystem::path &path);

// Gives the file `from` of the open folder `folder` the second name `to`
// there, never replacing anything: false when something (a link included)
// is at `to` already. Neither name is followed. Throws FileError.
bool linkIfAbsent(int folder, const std::string &from, const std::string &to, const std::filesystem::path &folderPath);

// Where the link at `link` points, as it is written in the link. Throws FileError.
std::filesystem::path linkTarget(const std::filesystem::path &link);

// Whether a folder can be made in the folder `folder` now, tried for real
// (the permission bits, a read-only file system and access rules all have
// their say) and removed at once: the system's error number when none can.
std::optional<int> whyNoFolderCanBeMadeIn(const std::filesystem::path &folder);

} // namespace FileCalls
