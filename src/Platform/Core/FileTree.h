#pragma once

#include <cstdint>
#include <filesystem>

namespace FileTree {

// The logical size of every regular file below `root`, at any depth, hidden ones
// included; folders, links (never followed) and items that cannot be read add
// nothing. 0 when the root cannot be opened as a folder (a link on the root's
// own path is followed: the caller names it). However deep the tree, the walk
// holds at most five descriptors and a few bytes per folder on its way, so a
// tree planted far deeper than any of Lumora's is counted whole, even when
// the process may open only a few more files. Blocking.
std::int64_t totalFileBytes(const std::filesystem::path &root);

} // namespace FileTree
