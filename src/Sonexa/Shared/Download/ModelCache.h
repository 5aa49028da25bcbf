#pragma once

#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

// Checks and repairs of the local model cache, whose state is what exists on
// disk (no index or manifest).
namespace ModelCache {

// The names with nothing (neither file nor folder) at folder/name, in
// ascending order. Throws FileError (of the moment) when a name could not be
// looked at: it is never taken for missing.
std::vector<std::string> missingModels(const std::filesystem::path &folder, const std::set<std::string> &models);

// Throws a PlatformError of the file domain unless `modelFolder` is a folder
// holding "coremldata.bin" at its top: fileNoSuchFile with "Model file not
// found: <name>", or fileReadCorruptFile with "<name> is a link, not a
// folder" (never followed), "Model path is not a directory: <name>" or
// "Missing coremldata.bin in model: <name>"; an MLModelError (formerForm) for
// a folder in the former form, which says so.
void validateCompiledModelLayout(const std::filesystem::path &modelFolder, const std::string &name);

// Removes what model downloads wrote in the folder (its DownloadRecord):
// their unchanged files and the folders they made that are left empty.
// Files the user placed, converted or changed there stay, and are counted in
// the log. Returns how many files it removed; never throws.
std::size_t purgeCorruptedCache(const std::filesystem::path &folder);

// Creates `folder` with its missing parents. A file standing where a folder of
// the path must be is removed and replaced by a folder when it lies inside
// `modelsRoot` (the root itself included); above the root a file in the way is
// an error (FileError, ENOTDIR). Throws FileError, of the moment when a name
// on the way could not be looked at or made now.
void createDirectoryRobustly(const std::filesystem::path &folder, const std::filesystem::path &modelsRoot);
// The same inside the default models root, "Sonexa/Models" in Application Support.
void createDirectoryRobustly(const std::filesystem::path &folder);

} // namespace ModelCache
