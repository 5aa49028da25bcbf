#pragma once

#include "Sonexa/Repo.h"

#include <optional>
#include <set>
#include <string>

// The file names of each engine's compiled models.
namespace ModelNames {

namespace Diarizer {
inline constexpr const char *segmentation = "pyannote_segmentation";
inline constexpr const char *embedding = "wespeaker_v2";
inline constexpr const char *segmentationFile = "pyannote_segmentation.mlmodelc";
inline constexpr const char *embeddingFile = "wespeaker_v2.mlmodelc";
// The two compiled model folders the diarization pipeline loads.
const std::set<std::string> &requiredModels();
} // namespace Diarizer

// The model folders `repo` must provide. For the diarizer that is its two
// models with any variant but "offline", which names the offline engine's
// files; that engine is not part of this system, so it requires nothing here.
std::set<std::string> getRequiredModelNames(Repo repo, const std::optional<std::string> &variant);

} // namespace ModelNames
