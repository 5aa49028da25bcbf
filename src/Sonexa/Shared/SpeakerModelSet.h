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

std::vector<ModelSet::Place> places(const std::filesystem::path &segmentation, const std::filesystem::path &embedding);

// The whole check before anything of either is read: none when both may load.
std::optional<ModelSet::Refusal> refusal(const std::filesystem::path &segmentation, const std::filesystem::path &embedding,
                                         const MemoryBudget &budget);

// The same, thrown as MLModelError (of kind tooLarge for memory).
void check(const std::filesystem::path &segmentation, const std::filesystem::path &embedding, const MemoryBudget &budget);

} // namespace SpeakerModelSet
