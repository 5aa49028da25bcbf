#pragma once

#include <filesystem>
#include <string>

// Model folders whose weights a bad conversion broke: one tensor of a folder
// that MLModelWriter wrote is overwritten with a single value (a NaN or an
// infinity), the rest of the folder kept as it was.
namespace BrokenWeights {

// Sets every element of `tensor` in the compiled model `folder` to `value`;
// the folder's program must be one the process has. Throws MLModelError, and
// std::invalid_argument when the folder holds no float tensor of that name.
void fill(const std::filesystem::path &folder, const std::string &tensor, float value);

} // namespace BrokenWeights
