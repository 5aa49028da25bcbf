#pragma once

// SQLite's way to the store's files: the system's own, except that the store,
// its rollback journal and its write-ahead log (with the shared index beside
// it) are opened only while every one of the store's files in their folder is
// a plain file of Lumora's own alone, or missing. SQLite makes its side files
// by name whenever it needs them, long after the store was opened: a link or
// a second name of another file (any of the user's files) put in their place
// is refused there, before SQLite opens, writes or truncates it, and said in
// one line ("Database: db.sqlite-wal has a second name (2 links), not a file
// of Lumora's own alone"), once for as long as the same reason holds.
namespace StoreFileSystem {

// The name to open the store with (sqlite3_open_v2's zVfs); made on first use.
const char *name();

} // namespace StoreFileSystem
