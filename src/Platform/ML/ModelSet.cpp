#include "Platform/ML/ModelSet.h"

#include "Platform/Core/ByteCountFormatter.h"
#include "Platform/ML/MLModel.h"

#include <limits>

namespace ModelSet {
namespace {

std::uint64_t saturatingSum(std::uint64_t a, std::uint64_t b)
{
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

} // namespace

std::optional<Refusal> refusal(const std::vector<Place> &places, const Agreement &agreement, const MemoryBudget &budget,
                               Inspections *accepted)
{
    Inspections inspections;
    Weight weight;
    for (const Place &place : places) {
        try {
            ModelFolder::Inspection inspection = ModelFolder::inspect(place.folder, place.program);
            weight.neededBytes = saturatingSum(weight.neededBytes, saturatingSum(inspection.tensorBytes, inspection.runtimeBytes));
            weight.heldBytes = saturatingSum(weight.heldBytes, MLModel::heldBytes(place.folder.path()));
            inspections.emplace(place.program, std::move(inspection));
        } catch (const MLModelError &refused) {
            return Refusal{Refusal::Kind::folder, refused.what(), refused.kind(), place.program};
        }
    }
    if (agreement) {
        if (std::optional<std::string> disagreement = agreement(inspections))
            return Refusal{Refusal::Kind::disagreement, std::move(*disagreement), MLModelError::Kind::failure, {}};
    }
    MemoryBudget room = budget;
    room.availableBytes = saturatingSum(budget.availableBytes, weight.heldBytes);
    if (weight.neededBytes <= room.availableBytes) {
        if (accepted)
            *accepted = std::move(inspections);
        return std::nullopt;
    }
    const auto shown = std::int64_t(std::min<std::uint64_t>(weight.neededBytes, std::numeric_limits<std::int64_t>::max()));
    return Refusal{Refusal::Kind::memory, "needs " + ByteCountFormatter::fileString(shown) + "; " + room.canGiveText(),
                   MLModelError::Kind::tooLarge, {}};
}

Inspections check(const std::vector<Place> &places, const Agreement &agreement, const MemoryBudget &budget)
{
    Inspections accepted;
    if (const std::optional<Refusal> refused = refusal(places, agreement, budget, &accepted))
        throw MLModelError(refused->reason, refused->errorKind);
    return accepted;
}

} // namespace ModelSet
