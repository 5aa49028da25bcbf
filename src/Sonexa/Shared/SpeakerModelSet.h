#pragma once

#include "Platform/Core/MemoryBudget.h"
#include "Platform/ML/ModelSet.h"

#include <filesystem>
#include <optional>
#include <vector>

// The diarizer's two speaker models as one model (ModelSet): the
// segmentation folder run by SpeakerSegmentation, the embedding folder by
// SpeakerEmbedding. Their programs share no size, so nothing beyond each
// folder's own program binds them: the check is of the places and the weight.
namespace SpeakerModelSet {

// The two places, each model's folder reached from the folder that holds it
// (opened by the path its caller names) without following a link. Throws
// MLModelError of kind unreachable when one is missing, a link or no folder.
std::vector<ModelSet::Place> places(const std::filesystem::path &segmentation, const std::filesystem::path &embedding);

// The whole check of `places` before anything of either is read: none when
// both may load, and then from what was weighed (`accepted`, when given).
std::optional<ModelSet::Refusal> refusal(const std::vector<ModelSet::Place> &places, const MemoryBudget &budget,
                                         ModelSet::Inspections *accepted = nullptr);
// The same of the folders at these paths.
std::optional<ModelSet::Refusal> refusal(const std::filesystem::path &segmentation, const std::filesystem::path &embedding,
                                         const MemoryBudget &budget);

// The same, thrown as MLModelError (of kind tooLarge for memory); the
// inspections to load from when both may load.
ModelSet::Inspections check(const std::vector<ModelSet::Place> &places, const MemoryBudget &budget);

} // namespace SpeakerModelSet
