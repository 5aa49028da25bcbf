#pragma once

#include "Platform/Core/MemoryBudget.h"
#include "Platform/ML/MLModelError.h"
#include "Platform/ML/ModelFolder.h"

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The folders that one model loads together (the speech model's log-mel,
// encoder, decoder and prefill; the diarizer's two speaker models), checked
// together before a byte of their weights is read:
//  - each folder by the cheap check (ModelFolder::inspect), naming the
//    program that its place in the model runs;
//  - the folders agreeing with each other, by the rules of the engine that
//    knows its places (a decoder as wide as its encoder…);
//  - all of them weighed: their tensors and what their runs take besides,
//    with the runtime's own memory and a margin (requiredBytes), against the
//    memory the process can have, with what the process's loaded models of
//    the same folders hold counted as free, since loading them again
//    replaces those.
namespace ModelSet {

// A folder and the program that runs it in the model ("TextDecoder" for
// TextDecoder.mlmodelc).
struct Place
{
    std::string program;
    // Opened once: checked, weighed and loaded through this descriptor.
    ConfinedFolder folder;
};

// The places' inspections, by program.
using Inspections = std::map<std::string, ModelFolder::Inspection>;

// Why the folders do not agree, in one line, or none. Folders whose
// program states nothing (ones the process defined for itself) give no
// sizes; rules over sizes a folder does not give hold nothing against it.
using Agreement = std::function<std::optional<std::string>(const Inspections &)>;

struct Refusal
{
    enum class Kind {
        // A folder does not pass the cheap check, or names another program
        // than its place runs.
        folder,
        // The folders do not agree.
        disagreement,
        // The model does not fit in the memory the process can have now.
        memory,
    };
    Kind kind = Kind::folder;
    // One line: the folder's refusal, the rule broken, or "needs 24.55 GB;
    // this machine can give 2.1 GB" (what requiredBytes() gives).
    std::string reason;
    // The kind of MLModelError that says it: a folder's own (formerForm for
    // a folder in the former form), tooLarge for memory.
    MLModelError::Kind errorKind = MLModelError::Kind::failure;
    // The program of the place whose folder was refused (Kind::folder); empty otherwise.
    std::string program;
    // The error that refused the folder, when one did: thrown again as it
    // was, with the failures it carries (a read that failed, say).
    std::exception_ptr error;
};

// The bytes loading every place takes: their tensors and their runs.
struct Weight
{
    std::uint64_t neededBytes = 0;
    // What the process's loaded models of these folders hold.
    std::uint64_t heldBytes = 0;
};

// The bytes the places' inspections need: their tensors and their runs,
// where a feature that one place gives and another takes counts once.
std::uint64_t neededBytes(const Inspections &inspections);
// The same for the places, each inspected by the cheap check. Throws MLModelError.
std::uint64_t neededBytes(const std::vector<Place> &places);

// What the process must still be able to have to take on a model whose
// places are estimated at `estimateBytes` (their tensors and their runs):
// the estimate; the model runtime's own memory (its code's pages, its
// threads and their buffers) when no model has run in the process yet, since
// the runtime's first run adds it; and a margin for what no estimate sees
// (the heap's slack, the model files' pages as they are read, the rest of
// the process meanwhile). A model is accepted only where all of it fits, so
// that an accepted model is never ended for memory halfway through its job.
std::uint64_t requiredBytes(std::uint64_t estimateBytes, bool runtimeHasRun);
// The same, for this process as it is now.
std::uint64_t requiredBytes(std::uint64_t estimateBytes);

// Checks the places in turn, the first refusal winning; none when the model
// may load. `budget` is what the process can have besides what it holds
// (MemoryBudget::current() where the model is loaded; tests give their own);
// the model must fit in it as requiredBytes() says. When the model may load
// and `accepted` is given, it receives the places'
// inspections, whose files are the ones weighed.
std::optional<Refusal> refusal(const std::vector<Place> &places, const Agreement &agreement, const MemoryBudget &budget,
                               Inspections *accepted = nullptr);

// The same, thrown as MLModelError of the refusal's errorKind; the model's
// inspections when it may load, each to be loaded from what it weighed
// (MLModel::load(inspection)), never from its folder again.
Inspections check(const std::vector<Place> &places, const Agreement &agreement, const MemoryBudget &budget);

} // namespace ModelSet
