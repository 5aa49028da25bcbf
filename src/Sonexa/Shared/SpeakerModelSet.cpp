#include "Sonexa/Shared/SpeakerModelSet.h"

#include "Sonexa/Shared/SonexaPrograms.h"

namespace SpeakerModelSet {

std::vector<ModelSet::Place> places(const std::filesystem::path &segmentation, const std::filesystem::path &embedding)
{
    return {{"SpeakerSegmentation", segmentation}, {"SpeakerEmbedding", embedding}};
}

std::optional<ModelSet::Refusal> refusal(const std::filesystem::path &segmentation, const std::filesystem::path &embedding,
                                         const MemoryBudget &budget)
{
    // With the programs known, each folder is held to its place's program.
    SonexaPrograms::install();
    return ModelSet::refusal(places(segmentation, embedding), {}, budget);
}

void check(const std::filesystem::path &segmentation, const std::filesystem::path &embedding, const MemoryBudget &budget)
{
    SonexaPrograms::install();
    ModelSet::check(places(segmentation, embedding), {}, budget);
}

} // namespace SpeakerModelSet
