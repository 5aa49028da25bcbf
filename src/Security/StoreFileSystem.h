#pragma once

#include <filesystem>

// SQLite's way to the store's files: the system's own, except that each file
// it opens for a connection made with it (the store, its rollback journal,
// its write-ahead log and the log's shared index, and any database attached
// to such a connection with theirs) is used only as a plain file with no other
// name. SQLite makes its side files by name whenever it needs them, long after
// the store was opened: a link, or a second name of another file (any of the
// user's files) put in their place is refused at that moment, before SQLite
// writes or truncates it, and said in one line ("Database: db.sqlite-wal has a
// second name (2 links), not a file of Lumora's own alone"), once for as long
// as the same reason holds. The check is made on the descriptor SQLite goes
// on to use, so a name changed between the check and the open changes
// nothing. A path that leads through a link is refused too, whatever the
// connection's flags. The one open SQLite makes that is no file of the
// store's, the null device it puts in a free slot of descriptors 0 to 2 so
// that no store file lands there, goes through as the system makes it.
namespace StoreFileSystem {

// The name to open the store with (sqlite3_open_v2's zVfs); made on first use.
const char *name();

// `file` named from the folder it is in as that folder is reached without a
// link (a store folder reached through a link, as the data root may be, is
// named by where it leads); `file` itself as given when its folder cannot be
// resolved.
std::filesystem::path pathToOpen(const std::filesystem::path &file);

} // namespace StoreFileSystem
