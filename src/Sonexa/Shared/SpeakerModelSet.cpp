#include "Sonexa/Shared/SpeakerModelSet.h"

#include "Sonexa/Shared/SonexaPrograms.h"

namespace SpeakerModelSet {
namespace {

ConfinedFolder openPlace(const std::filesystem::path &folder)
{
    return ModelFolder::openInside(ModelFolder::open(folder.parent_path()), folder.filename());
}

} // namespace

std::vector<ModelSet::Place> places(const std::filesystem::path &segmentation, const std::filesystem::path &embedding)
{
    return {{"SpeakerSegmentation", openPlace(segmentation)}, {"SpeakerEmbedding", openPlace(embedding)}};
}

std::optional<ModelSet::Refusal> refusal(const std::vector<ModelSet::Place> &places, const MemoryBudget &budget,
                                         ModelSet::Inspections *accepted)
{
    // With the programs known, each folder is held to its place's program.
    SonexaPrograms::install();
    return ModelSet::refusal(places, {}, budget, accepted);
}

std::optional<ModelSet::Refusal> refusal(const std::filesystem::path &segmentation, const std::filesystem::path &embedding,
                                         const MemoryBudget &budget)
{
    std::vector<ModelSet::Place> opened;
    for (const auto &[program, folder] : {std::pair("SpeakerSegmentation", segmentation), std::pair("SpeakerEmbedding", embedding)}) {
        try {
            opened.push_back({program, openPlace(folder)});
        } catch (const MLModelError &refused) {
            return ModelSet::Refusal{ModelSet::Refusal::Kind::folder, refused.what(), refused.kind(), program};
        }
    }
    return refusal(opened, budget);
}

ModelSet::Inspections check(const std::vector<ModelSet::Place> &places, const MemoryBudget &budget)
{
    SonexaPrograms::install();
    return ModelSet::check(places, {}, budget);
}

} // namespace SpeakerModelSet
