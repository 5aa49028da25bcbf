#pragma once

#include <filesystem>
#include <optional>
#include <string>

// Where the application keeps everything it records about its user.
namespace AppPaths {

// The data root: $LUMORA_DATA_DIR when set and not empty (taken literally,
// a relative one from the current folder, which the program never changes),
// else "com.lumora.Lumora" in the user's application data folder; always an
// absolute path. Resolved and created on first use, then the same for the
// rest of the process.
const std::filesystem::path &dataRoot();

// What dataRoot() resolves to, without creating or caching anything.
std::filesystem::path resolveDataRoot();

// The files of the store and of the installation key in the data root, with
// the store's side files and what the conversion of a plain store writes. Each
// is used only as a plain file there: never through a link.
inline constexpr const char *storeFileNames[] = {
    "db.sqlite",        "db.sqlite-wal",       "db.sqlite-shm", "db.sqlite-journal", ".encryption_key",
    "db.sqlite.backup", "db_encrypted.sqlite",
};

// Why `root` cannot hold the data, in a few words ("Permission denied", "/a
// is a file, not a folder", "it is a link to /b, which does not exist"): it
// is not a folder this process can write in, or, when it does not exist yet,
// a part of its path is a link to nowhere or the nearest folder above it that
// exists is not, or one of its store files is no plain file
// (whyStoreFilesUnusable). Nothing when it can. A relative `root` is taken
// from the current folder. Leaves nothing behind; starts no thread.
std::optional<std::string> whyUnusable(const std::filesystem::path &root);

// Which store file in `root` is something else than a plain file, and what
// it is ("db.sqlite is a link to /b, not a plain file of the data root's
// own"); nothing when each is one or is missing.
std::optional<std::string> whyStoreFilesUnusable(const std::filesystem::path &root);

} // namespace AppPaths
