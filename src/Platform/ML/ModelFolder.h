#pragma once

#include "Platform/Core/ConfinedFolder.h"
#include "Platform/ML/MLModelDescription.h"
#include "Platform/ML/MLMultiArray.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

// A compiled model folder ("<Name>.mlmodelc") as Lumora stores it: data only.
// It holds "description.json" (the program of Lumora's that runs the model,
// that program's integer parameters, the model's features and the layout of
// its tensors) and "weights.safetensors" (the tensors: a little-endian
// 64-bit header length, a JSON header of names, element types, shapes and
// byte ranges, then the raw little-endian bytes), beside the marker
// "coremldata.bin". Nothing in it is ever run: the programs ship with Lumora.
//
// The folder is opened once, by the path its caller names, and its files are
// opened inside it as a ConfinedFolder does: never through a link, never a
// FIFO or a device, each read through the descriptor that was checked, so
// that what was checked is what is read and loaded.
//
// Reading checks everything before any of it is used. The description is
// read first, with its counts bounded as it is read: every name is one the
// program can take as an attribute, and when the program states what it runs
// on (MLPrograms), the parameters lie within its bounds and every tensor and
// feature is exactly what they give. What the weights file may hold follows
// from that: its size and the longest header it may have are checked before
// its header is read, and the header, read with its entries bounded, must lay
// out exactly the described tensors, with the same element types and shapes,
// their bytes packed inside the file without gaps or overlap.
namespace ModelFolder {

inline constexpr const char *descriptionName = "description.json";
inline constexpr const char *weightsName = "weights.safetensors";
inline constexpr const char *markerName = "coremldata.bin";
// The former form's archive: a program, which Lumora no longer runs.
inline constexpr const char *formerArchiveName = "model.pt";

struct Tensor
{
    std::string name;
    MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
    std::vector<std::int64_t> shape;
    // Where its bytes lie in the weights file.
    std::uint64_t fileOffset = 0;
    std::uint64_t byteCount = 0;
};

struct Contents
{
    std::filesystem::path folder;
    std::string program;
    std::map<std::string, std::int64_t> parameters;
    MLModelDescription description;
    std::vector<Tensor> tensors;
    // The weights file as it was opened and checked: the tensors are read
    // through this descriptor (readTensor), never by opening its path again.
    ConfinedFile weights;
};

// What a writer hands over: the same, with the tensors' values.
struct Model
{
    std::string program;
    std::map<std::string, std::int64_t> parameters;
    MLModelDescription description;
    std::vector<std::pair<std::string, MLMultiArray>> tensors;
};

// The model folder at a path its caller names, opened (a link on that path
// itself followed, as the caller named it); MLModelError of kind unreachable
// when nothing, a loop of links or no folder is there.
ConfinedFolder open(const std::filesystem::path &folder);
// The model folder at `relative` inside `parent`, reached without following
// a link at any step; the same error when it cannot be.
ConfinedFolder openInside(const ConfinedFolder &parent, const std::filesystem::path &relative);

// Reads and checks the folder, whose program must be one the process has;
// throws MLModelError saying what is wrong (of kind formerForm for a folder
// in the former form). The full check: it reads the weights file's header,
// so it belongs where the model is loaded.
Contents read(const std::filesystem::path &folder);
// The same, of a folder opened already: nothing of it is opened by path
// again. Files that cannot be reached as plain files of its own (missing,
// links, FIFOs) are refused with MLModelError of kind unreachable.
Contents read(const ConfinedFolder &folder);

// Reads the tensor's bytes into `into` (tensor.byteCount of them) through
// the weights file that read() opened; throws MLModelError when the file no
// longer holds them.
void readTensor(const Contents &contents, const Tensor &tensor, void *into);

// Writes the model into `folder` (created when missing), each file created
// anew inside it: whatever stood at a file's name, a link included, is
// replaced, never written through. Throws MLModelError.
void write(const std::filesystem::path &folder, const Model &model);

// a + b, or the largest count where that does not fit.
std::uint64_t saturatingSum(std::uint64_t a, std::uint64_t b);

// What a run holds of a feature: three times its bytes (the caller's array,
// which the runtime reads and gives back as it is, and results of the same
// size along the way: a conversion of its type, a contiguous copy); the
// largest count where that does not fit.
std::uint64_t heldFeatureBytes(const MLFeatureDescription &feature);

// What the cheap check learns of a folder that passes it.
struct Inspection
{
    std::filesystem::path folder;
    std::string program;
    // The sizes its program's statement names, as this folder gives them
    // ("width", "layers", "vocabulary"…); none for a program that states nothing.
    std::map<std::string, std::int64_t> sizes;
    // The bytes its tensors take, as loaded.
    std::uint64_t tensorBytes = 0;
    // An estimate of what a run takes besides: what it holds of the
    // features its description declares (caches, encoder output, logits),
    // and the working memory its program's statement gives for its sizes
    // (attention over every head, a convolution's output).
    std::uint64_t runtimeBytes = 0;
    // The features its description declares, whose held bytes runtimeBytes
    // counts (heldFeatureBytes).
    MLModelDescription description;
    // What it was weighed by: the description's text as it was read, and the
    // weights file as it was opened and checked. read(inspection) loads from
    // these, so that the files weighed are the files loaded.
    std::string descriptionText;
    std::optional<ConfinedFile> weights;
};

// The cheap check, quick enough for the main thread: the description
// (checked against its program's statement; the program must be one the
// process has), the weights file's size and its 8-byte header length, never
// the header itself. It finds folders being copied in or cut short, files
// that are links, FIFOs or devices (refused without waiting on any), and
// every description that no program of Lumora's runs; what only the header
// shows, the full read finds where the model is loaded.
//
// With `slotProgram`, the program that runs the folder where it stands (its
// place in a model, e.g. "TextDecoder"), the folder must name that program;
// a program the process defined for itself, which states nothing, stands in
// for any (only tests define programs).
//
// Throws MLModelError as read() does.
Inspection inspect(const std::filesystem::path &folder, const std::optional<std::string> &slotProgram);
Inspection inspect(const ConfinedFolder &folder, const std::optional<std::string> &slotProgram);

// The full read of the files an inspection weighed, nothing of the folder
// opened again; MLModelError as read() gives, of kind unreachable when the
// weights file no longer has the size it was weighed at.
Contents read(const Inspection &inspection);

// Why the folder cannot be loaded, in one line a user can read (the folder
// and why), or none when inspect() passes.
std::optional<std::string> refusal(const std::filesystem::path &folder);

// Whether refusal() finds nothing.
bool isWhole(const std::filesystem::path &folder);

// Whether the folder holds a model in the former form, an archive that
// carries its own program, and none in the current one. Throws MLModelError
// (unreachable, carrying the failed look) when the folder or a name in it
// could not be looked at.
bool isFormerForm(const std::filesystem::path &folder);

// Why a folder in the former form is refused, in one line.
std::string formerFormReason(const std::filesystem::path &folder);

// Whether `name` can be a tensor's or a parameter's name.
bool isValidName(const std::string &name);

} // namespace ModelFolder
