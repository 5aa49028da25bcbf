#pragma once

#include <cstdint>
#include <filesystem>

namespace FileTree {

// What a walk of a tree counted.
struct Total
{
    std::int64_t bytes = 0;
    // Folders the system would not open or list whole (EACCES, EIO, EMFILE,
    // ...), the root among them: what they hold is missing from `bytes`.
    int unreadFolders = 0;

    // Whether `bytes` is only the least the tree holds.
    bool isPartial() const { return unreadFolders > 0; }
};

// The logical size of every regular file below `root`, at any depth, hidden
// ones included; folders and links (never followed) add nothing. Nothing when
// nothing is at `root` (a link on the root's own path is followed: the caller
// names it); a root or folder that cannot be read is counted as unread. However
// deep the tree, the walk holds at most five descriptors and a few bytes per
// folder on its way, so a tree planted far deeper than any of Lumora's is
// counted whole, even when the process may open only a few more files.
// Blocking.
Total totalFileBytes(const std::filesystem::path &root);

} // namespace FileTree
