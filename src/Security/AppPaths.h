#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

// Where the application keeps everything it records about its user.
namespace AppPaths {

// The data root: $LUMORA_DATA_DIR when set and not empty (a relative one from
// the current folder, which the program never changes), else
// "com.lumora.Lumora" in the user's application data folder; always an
// absolute path without "." or ".." components (a ".." takes away the
// component before it, as the path reads). Only the root itself is made
// private; a folder above it that existed is never changed. Resolved and
// created on first use, then the same for the rest of the process.
const std::filesystem::path &dataRoot();

// What dataRoot() resolves to, without creating or caching anything.
std::filesystem::path resolveDataRoot();

// The files of the store and of the installation key in the data root, with
// the store's side files and what the conversion of a plain store writes. Each
// is used only as a plain file there with no other name: never through a
// link, never as a second name of another file.
inline constexpr const char *storeFileNames[] = {
    "db.sqlite",        "db.sqlite-wal",       "db.sqlite-shm", "db.sqlite-journal", ".encryption_key",
    "db.sqlite.backup", "db_encrypted.sqlite",
};

// Why `root` cannot hold the data, in a few words ("Permission denied", "/a
// is a file, not a folder", "it is a link to /b, which does not exist"): it
// is not a folder this process can write in, or, when it does not exist yet,
// a part of its path is a link to nowhere or the nearest folder above it that
// exists is not, or one of its store files is no plain file of its own alone
// (whyStoreFilesUnusable), or one of its media folders is no folder
// (whyMediaFoldersUnusable). Nothing when it can. A relative `root` is taken
// from the current folder. Leaves nothing behind; starts no thread.
std::optional<std::string> whyUnusable(const std::filesystem::path &root);

// Which store file in `root` is something else than a plain file with no
// other name, and what it is ("db.sqlite is a link to /b, not a plain file in
// the data root", "db.sqlite-shm has a second name (2 links), not a file of
// Lumora's own alone"); nothing when each is one or is missing. The key file's
// names that its interrupted write left (isKeyWriteLeftoverName) are its own.
std::optional<std::string> whyStoreFilesUnusable(const std::filesystem::path &root);

// Which media folder in `root` ("frames", "chunks", "audio") is something else
// than a folder, and what it is ("frames is a link to /x, not a folder in the
// data root"); nothing when each is one or is missing.
std::optional<std::string> whyMediaFoldersUnusable(const std::filesystem::path &root);

// ".encryption_key.tmp-" and 12 lower-case hex digits: the temporary name the
// key file is written under before it is given its own name.
bool isKeyWriteLeftoverName(std::string_view name);

// What `status` (of an lstat of `path`) shows, in a few words: "a link to /b",
// "a FIFO", "a folder".
std::string kindOf(const struct stat &status, const std::filesystem::path &path);

} // namespace AppPaths
