#pragma once

#include <cstdint>
#include <filesystem>

namespace FileTree {

// The logical size of every regular file below `root`, at any depth, hidden ones
// included; folders, links (never followed) and items that cannot be read add
// nothing. 0 when the root cannot be opened as a folder. Each folder is read
// through its open descriptor and each file asked about by name within it, so a
// large tree costs one status call per file and no path building.
std::int64_t totalFileBytes(const std::filesystem::path &root);

} // namespace FileTree
