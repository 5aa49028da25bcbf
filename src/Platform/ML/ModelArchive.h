#pragma once

#include <filesystem>

namespace ModelArchive {

// Whether `archive` is a whole model archive: a zip file whose directory,
// which a writer puts last, is all there and lists the archive's pickled
// module ("…/data.pkl"). A file still being copied in, or cut short by a
// full disk, is not; telling that costs a few reads at the file's end
// instead of loading the model.
bool isWhole(const std::filesystem::path &archive);

} // namespace ModelArchive
