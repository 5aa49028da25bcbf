#include "Platform/ML/ModelSet.h"

#include "Platform/Core/ByteCountFormatter.h"
#include "Platform/ML/MLModel.h"
#include "Platform/ML/MLRuntime.h"

#include <algorithm>
#include <limits>

namespace ModelSet {
namespace {

using ModelFolder::saturatingSum;

// What the places' runs hold of the features that one of them gives and
// another takes as it is (the encoder's output, which the decoder reads):
// the runtime passes the buffer along rather than copying it, so the giver's
// count of it is also the taker's.
std::uint64_t passedBytes(const Inspections &inspections)
{
    std::uint64_t bytes = 0;
    for (const auto &[giver, given] : inspections) {
        for (const auto &[name, output] : given.description.outputDescriptionsByName) {
            const bool taken = std::any_of(inspections.begin(), inspections.end(), [&](const auto &entry) {
                const auto &inputs = entry.second.description.inputDescriptionsByName;
                const auto input = inputs.find(name);
                return entry.first != giver && input != inputs.end() && input->second.dataType == output.dataType &&
                       input->second.shape == output.shape;
            });
            if (taken)
                bytes = saturatingSum(bytes, ModelFolder::heldFeatureBytes(output));
        }
    }
    return bytes;
}

constexpr std::uint64_t mebibyte = 1024 * 1024;

// What loading the runtime adds to a process that had not loaded it, as a
// memory group is charged for it: the pages of its libraries that loading
// them writes (their relocations) and the heap its start-up fills (its
// operators' tables), 60 MB on the machines we build on, whatever the
// threads; the library pages a run reads are the files' own, shared and
// given back under pressure. Each of the BLAS pool's threads adds the pages
// of its stack and of its packing buffers that its products touch, under
// half a MB a thread at the widths of the published models. What the
// programs' runs take besides (their buffers, and the heap's slack between
// them) is the estimate's and the margin's.
constexpr std::uint64_t runtimeLoadBytes = 58 * mebibyte;
constexpr std::uint64_t runtimeBytesPerThread = 1 * mebibyte;

std::uint64_t runtimeOwnBytes()
{
    return runtimeLoadBytes + std::uint64_t(MLRuntime::blasThreadCount()) * runtimeBytesPerThread;
}

// What no estimate sees, and grows with the model: the heap's slack around
// buffers that a run frees and takes again in other sizes, and the model
// files' pages while they are read. Besides it, a floor for what the rest of
// the process takes while the job runs.
constexpr std::uint64_t marginFloorBytes = 32 * mebibyte;
constexpr std::uint64_t marginShare = 16;

// "needs 1.5 GB; this machine can give 1.2 GB …": the need and the room in
// the coarsest units that tell them apart. Near the edge both round alike in
// gigabytes ("needs 1.46 GB; … can give 1.46 GB"), which reads as if the model
// fitted: then in megabytes, and in kilobytes where those still agree.
std::string needText(std::uint64_t required, const MemoryBudget &room)
{
    using namespace ByteCountFormatter;
    const auto shown = std::int64_t(std::min<std::uint64_t>(required, std::numeric_limits<std::int64_t>::max()));
    const auto available = std::int64_t(std::min<std::uint64_t>(room.availableBytes, std::numeric_limits<std::int64_t>::max()));
    unsigned units = allUnits;
    for (const unsigned finer : {unsigned(bytes | kilobytes | megabytes), unsigned(bytes | kilobytes)}) {
        if (fileString(shown, units) != fileString(available, units))
            break;
        units = finer;
    }
    return "needs " + fileString(shown, units) + "; " + room.canGiveText(units);
}

} // namespace

std::uint64_t neededBytes(const Inspections &inspections)
{
    std::uint64_t bytes = 0;
    for (const auto &[program, inspection] : inspections)
        bytes = saturatingSum(bytes, saturatingSum(inspection.tensorBytes, inspection.runtimeBytes));
    // A sum that did not fit stays the largest count.
    return bytes == std::numeric_limits<std::uint64_t>::max() ? bytes : bytes - passedBytes(inspections);
}

std::uint64_t neededBytes(const std::vector<Place> &places)
{
    Inspections inspections;
    for (const Place &place : places)
        inspections.emplace(place.program, ModelFolder::inspect(place.folder, place.program));
    return neededBytes(inspections);
}

std::uint64_t requiredBytes(std::uint64_t estimateBytes, bool runtimeHasRun)
{
    const std::uint64_t margin = saturatingSum(marginFloorBytes, estimateBytes / marginShare);
    return saturatingSum(saturatingSum(estimateBytes, margin), runtimeHasRun ? 0 : runtimeOwnBytes());
}

std::uint64_t requiredBytes(std::uint64_t estimateBytes)
{
    // The forward calls' time is summed only once the runtime has run one.
    return requiredBytes(estimateBytes, MLModel::forwardTime().count() > 0);
}

std::optional<Refusal> refusal(const std::vector<Place> &places, const Agreement &agreement, const MemoryBudget &budget,
                               Inspections *accepted)
{
    Inspections inspections;
    Weight weight;
    for (const Place &place : places) {
        try {
            ModelFolder::Inspection inspection = ModelFolder::inspect(place.folder, place.program);
            weight.heldBytes = saturatingSum(weight.heldBytes, MLModel::heldBytes(place.folder.path()));
            inspections.emplace(place.program, std::move(inspection));
        } catch (const MLModelError &refused) {
            return Refusal{Refusal::Kind::folder, refused.what(), refused.kind(), place.program, std::current_exception()};
        }
    }
    weight.neededBytes = neededBytes(inspections);
    if (agreement) {
        if (std::optional<std::string> disagreement = agreement(inspections))
            return Refusal{Refusal::Kind::disagreement, std::move(*disagreement), MLModelError::Kind::failure, {}};
    }
    MemoryBudget room = budget;
    room.availableBytes = saturatingSum(budget.availableBytes, weight.heldBytes);
    const std::uint64_t required = requiredBytes(weight.neededBytes);
    if (required <= room.availableBytes) {
        if (accepted)
            *accepted = std::move(inspections);
        return std::nullopt;
    }
    return Refusal{Refusal::Kind::memory, needText(required, room), MLModelError::Kind::tooLarge, {}};
}

Inspections check(const std::vector<Place> &places, const Agreement &agreement, const MemoryBudget &budget)
{
    Inspections accepted;
    if (const std::optional<Refusal> refused = refusal(places, agreement, budget, &accepted)) {
        if (refused->error)
            std::rethrow_exception(refused->error);
        throw MLModelError(refused->reason, refused->errorKind);
    }
    return accepted;
}

} // namespace ModelSet
