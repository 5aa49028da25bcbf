#include "Platform/ML/ModelFolder.h"

#include "Platform/Core/BoundedJson.h"
#include "Platform/ML/MLModelError.h"
#include "Platform/ML/MLPrograms.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <set>

#include <sys/stat.h>

namespace ModelFolder {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Far above what any model of ours needs, far below what could hurt.
constexpr std::uint64_t largestDescription = 256u << 10;
constexpr std::size_t mostTensors = 1024;
constexpr std::size_t mostParameters = 256;
constexpr std::size_t mostDimensions = 8;
constexpr std::size_t longestName = 64;
constexpr std::int64_t largestDimension = std::int64_t(1) << 40;
constexpr std::int64_t largestParameter = std::numeric_limits<std::int32_t>::max();
// A header entry (a name, an element type, a shape and a byte range) takes a
// few hundred bytes at most; besides its entries a header may hold a little
// metadata, and blanks that align the data.
constexpr std::uint64_t headerBytesPerTensor = 1024;
constexpr std::uint64_t headerBytesBesides = 4096;
constexpr std::size_t mostMetadataEntries = 64;

// Names the program's language keeps for itself: a tensor or parameter with
// one of them could not be an attribute.
const std::set<std::string> &reservedNames()
{
    static const std::set<std::string> names{
        "False", "None", "True", "and", "as", "assert", "async", "await", "break", "class", "continue", "def", "del",
        "elif", "else", "except", "finally", "for", "from", "global", "if", "import", "in", "is", "lambda",
        "nonlocal", "not", "or", "pass", "raise", "return", "try", "while", "with", "yield", "forward", "training"};
    return names;
}

const char *safetensorsType(MLMultiArrayDataType type)
{
    switch (type) {
    case MLMultiArrayDataType::float16: return "F16";
    case MLMultiArrayDataType::float32: return "F32";
    case MLMultiArrayDataType::float64: return "F64";
    case MLMultiArrayDataType::int32: return "I32";
    }
    return "F32";
}

std::optional<MLMultiArrayDataType> safetensorsTypeNamed(const std::string &name)
{
    for (const MLMultiArrayDataType type : {MLMultiArrayDataType::float16, MLMultiArrayDataType::float32,
                                            MLMultiArrayDataType::float64, MLMultiArrayDataType::int32}) {
        if (name == safetensorsType(type))
            return type;
    }
    return std::nullopt;
}

constexpr const char *programLacked = "it names a program Lumora does not have";

[[noreturn]] void refuse(const fs::path &folder, const std::string &reason,
                         MLModelError::Kind kind = MLModelError::Kind::failure)
{
    MLModelError error("the model at " + folder.string() + " cannot be loaded: " + reason, kind);
    // Refused for a failure caught on the way (a read that failed, memory
    // that could not be had): that failure goes along, for callers that tell
    // a fault of the folder's files from one of the system's.
    if (std::current_exception())
        std::throw_with_nested(std::move(error));
    throw error;
}

// A file of the folder that cannot be reached as a plain file of its own.
[[noreturn]] void refuse(const fs::path &folder, const ConfinedFileError &refused)
{
    refuse(folder, refused.reason(), MLModelError::Kind::unreachable);
}

// A name as it may appear in a message: short, and printable.
std::string shown(const std::string &name)
{
    std::string text;
    for (const char c : name.substr(0, longestName)) {
        const auto byte = static_cast<unsigned char>(c);
        text += byte >= 0x20 && byte < 0x7f ? c : '?';
    }
    return name.size() > longestName ? text + "..." : text;
}

std::string readSmallFile(const ConfinedFolder &folder, const char *name, std::uint64_t limit)
{
    try {
        return folder.readFile(name, limit);
    } catch (const ConfinedFileError &refused) {
        refuse(folder.path(), refused);
    }
}

// Exactly `count` bytes at `offset` of a file opened in the folder.
void readExactly(const ConfinedFile &file, std::uint64_t offset, void *into, std::uint64_t count, const fs::path &folder)
{
    try {
        file.readAt(offset, into, count);
    } catch (const ConfinedFileError &refused) {
        refuse(folder, refused);
    }
}

// What a refusal says of the file it names, without the name.
std::string predicateOf(const ConfinedFileError &refused, const std::string &name)
{
    const std::string &reason = refused.reason();
    return reason.starts_with(name + " ") ? reason.substr(name.size() + 1) : reason;
}

// Whether the folder holds the former form's archive and no weights file. A
// look that fails is refused (unreachable), carrying the failed look: what
// the folder holds is unknown then.
bool holdsFormerForm(const ConfinedFolder &folder)
{
    try {
        const std::optional<ConfinedEntry> archive = folder.entry(formerArchiveName);
        return archive && archive->type == ConfinedEntry::Type::file && !folder.entry(weightsName);
    } catch (const ConfinedFileError &refused) {
        refuse(folder.path(), refused);
    }
}

json parseBounded(const std::string &text, const BoundedJson::Limits &limits, const std::string &what, const fs::path &folder)
{
    try {
        return BoundedJson::parse(text, limits);
    } catch (const std::exception &failure) {
        refuse(folder, what + " is not valid: " + failure.what());
    }
}

std::vector<std::int64_t> shapeOf(const json &list, const std::string &name, const fs::path &folder)
{
    if (!list.is_array() || list.size() > mostDimensions)
        refuse(folder, "tensor " + shown(name) + " has no valid shape");
    std::vector<std::int64_t> shape;
    for (const json &dimension : list) {
        if (!dimension.is_number_integer() || dimension.get<std::int64_t>() < 0 ||
            dimension.get<std::int64_t>() > largestDimension)
            refuse(folder, "tensor " + shown(name) + " has no valid shape");
        shape.push_back(dimension.get<std::int64_t>());
    }
    return shape;
}

// The tensor's size in bytes, or none when it does not fit in 64 bits.
std::optional<std::uint64_t> byteCountOf(const std::vector<std::int64_t> &shape, MLMultiArrayDataType type)
{
    std::uint64_t count = elementSize(type);
    for (const std::int64_t dimension : shape) {
        if (dimension != 0 && count > std::numeric_limits<std::uint64_t>::max() / std::uint64_t(dimension))
            return std::nullopt;
        count *= std::uint64_t(dimension);
    }
    return count;
}

// What the description declares: the program, its parameters, the features
// and the tensors' layout.
struct Declaration
{
    std::string program;
    std::map<std::string, std::int64_t> parameters;
    MLModelDescription description;
    std::map<std::string, MLFeatureDescription> layout;
};

// The description's bounds as it is read: an object of a few entries, whose
// lists of tensors, features and parameters are bounded, each entry an
// object of a few keys with a short shape.
BoundedJson::Limits descriptionLimits()
{
    BoundedJson::Limits limits;
    limits.deepest = 4;
    limits.longestString = longestName;
    limits.mostEntries = [](int depth, const std::string &key) -> std::size_t {
        if (depth == 1)
            return 16;
        if (depth == 2)
            return key == "tensors" ? mostTensors : key == "parameters" ? mostParameters : 64;
        return key == "shape" ? mostDimensions : 8;
    };
    return limits;
}

std::string readDescriptionText(const ConfinedFolder &confined)
{
    return readSmallFile(confined, descriptionName, largestDescription);
}

Declaration parseDescription(const std::string &text, const fs::path &folder)
{
    const json root = parseBounded(text, descriptionLimits(), descriptionName, folder);
    if (!root.is_object())
        refuse(folder, std::string(descriptionName) + " is not valid");
    Declaration declaration;
    try {
        declaration.description = MLModelDescription::fromJSON(root);
    } catch (const std::exception &failure) {
        refuse(folder, failure.what());
    }
    if (!root.contains("program") || !root["program"].is_string() || root["program"].get<std::string>().empty())
        refuse(folder, "its description names no program");
    declaration.program = root["program"].get<std::string>();
    if (root.contains("parameters")) {
        const json &parameters = root["parameters"];
        if (!parameters.is_object())
            refuse(folder, "its description's parameters are not valid");
        for (const auto &[name, value] : parameters.items()) {
            if (!isValidName(name))
                refuse(folder, "parameter " + shown(name) + " has no valid name");
            if (!value.is_number_integer() || value.get<std::int64_t>() < 0 || value.get<std::int64_t>() > largestParameter)
                refuse(folder, "parameter " + shown(name) + " has no valid value");
            declaration.parameters.emplace(name, value.get<std::int64_t>());
        }
    }
    if (!root.contains("tensors") || !root["tensors"].is_array())
        refuse(folder, "its description lays out no tensors");
    for (const json &entry : root["tensors"]) {
        if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string())
            refuse(folder, "its description lays out a tensor without a name");
        const std::string name = entry["name"].get<std::string>();
        if (!isValidName(name) || declaration.parameters.contains(name))
            refuse(folder, "tensor " + shown(name) + " has no valid name");
        const auto type = entry.contains("dataType") && entry["dataType"].is_string()
                              ? dataTypeNamed(entry["dataType"].get<std::string>())
                              : std::nullopt;
        if (!type)
            refuse(folder, "tensor " + shown(name) + " has no valid element type");
        if (!entry.contains("shape"))
            refuse(folder, "tensor " + shown(name) + " has no valid shape");
        if (!declaration.layout.emplace(name, MLFeatureDescription{name, *type, shapeOf(entry["shape"], name, folder)}).second)
            refuse(folder, "tensor " + shown(name) + " is laid out twice");
    }
    return declaration;
}

// What the weights file may hold: it follows from the description alone.
struct ExpectedWeights
{
    std::uint64_t tensorBytes = 0;
    std::uint64_t largestHeader = 0;
    // The program's sizes as the description gives them, when it states them.
    std::map<std::string, std::int64_t> sizes;
    // What a run of the program holds at its steps' peaks, as its statement gives it.
    std::uint64_t workingBytes = 0;
};

// Checks the description against its program's statement, when the program
// states what it runs on; the tensors' bytes follow from the layout either way.
ExpectedWeights expectedWeights(const Declaration &declaration, const fs::path &folder)
{
    ExpectedWeights expected;
    expected.largestHeader = headerBytesBesides + headerBytesPerTensor * declaration.layout.size();
    if (const std::shared_ptr<const MLProgramShapes> shapes = MLPrograms::shapes(declaration.program)) {
        try {
            MLProgramShapes::Fit fit = shapes->check(declaration.parameters, declaration.layout, declaration.description);
            expected.tensorBytes = fit.tensorBytes;
            expected.workingBytes = fit.workingBytes;
            expected.sizes = std::move(fit.sizes);
        } catch (const std::runtime_error &misfit) {
            refuse(folder, misfit.what());
        }
        return expected;
    }
    for (const auto &[name, tensor] : declaration.layout) {
        const std::optional<std::uint64_t> bytes = byteCountOf(tensor.shape, tensor.dataType);
        if (!bytes || *bytes > std::numeric_limits<std::uint64_t>::max() - expected.tensorBytes)
            refuse(folder, "its tensors are too large");
        expected.tensorBytes += *bytes;
    }
    return expected;
}

// The weights file opened, its header's length read from its first 8 bytes
// and checked, with the file's size, against what the description gives.
struct WeightsFile
{
    ConfinedFile file;
    std::uint64_t headerLength = 0;
};

ConfinedFile openWeightsFile(const ConfinedFolder &confined)
{
    // Opened without a cap of its own: its size is held below to exactly
    // what the description lays out, which says more than a cap would.
    try {
        return confined.openFile(weightsName, std::numeric_limits<std::uint64_t>::max());
    } catch (const ConfinedFileError &refused) {
        refuse(confined.path(), refused);
    }
}

WeightsFile checkWeights(ConfinedFile file, const ExpectedWeights &expected, const fs::path &folder)
{
    const std::uint64_t size = file.size();
    WeightsFile weights{std::move(file), 0};
    std::array<unsigned char, 8> length{};
    if (size < length.size())
        refuse(folder, std::string(weightsName) + " is cut short");
    readExactly(weights.file, 0, length.data(), length.size(), folder);
    for (int i = 7; i >= 0; --i)
        weights.headerLength = weights.headerLength << 8 | length[std::size_t(i)];
    if (weights.headerLength > expected.largestHeader)
        refuse(folder, std::string(weightsName) + " has a header longer than its tensors need");
    const std::uint64_t whole = length.size() + weights.headerLength + expected.tensorBytes;
    if (size < whole)
        refuse(folder, std::string(weightsName) + " is cut short");
    if (size > whole)
        refuse(folder, std::string(weightsName) + " holds more than its description lays out");
    return weights;
}

// The header's bounds as it is read: an entry per laid out tensor and one of
// metadata, each an object of a few keys, the shapes short lists.
BoundedJson::Limits headerLimits(std::size_t tensors)
{
    BoundedJson::Limits limits;
    limits.deepest = 3;
    limits.longestString = 4 * longestName;
    limits.mostEntries = [tensors](int depth, const std::string &key) -> std::size_t {
        if (depth == 1)
            return tensors + 1;
        if (depth == 2)
            return key == "__metadata__" ? mostMetadataEntries : 3;
        return mostDimensions;
    };
    return limits;
}

// The weights file, its tensors' places read from its header and checked against the layout.
struct CheckedWeights
{
    ConfinedFile file;
    std::vector<Tensor> tensors;
};

CheckedWeights readWeights(ConfinedFile file, const Declaration &declaration, const ExpectedWeights &expected,
                           const fs::path &folder)
{
    WeightsFile weights = checkWeights(std::move(file), expected, folder);
    std::string headerText(weights.headerLength, '\0');
    readExactly(weights.file, 8, headerText.data(), weights.headerLength, folder);
    const json header = parseBounded(headerText, headerLimits(declaration.layout.size()), weightsName, folder);
    if (!header.is_object())
        refuse(folder, std::string(weightsName) + " has no valid header");

    const std::uint64_t dataStart = 8 + weights.headerLength;
    const std::uint64_t dataSize = expected.tensorBytes;
    std::vector<Tensor> tensors;
    for (const auto &[name, entry] : header.items()) {
        if (name == "__metadata__")
            continue;
        const auto declared = declaration.layout.find(name);
        if (declared == declaration.layout.end())
            refuse(folder, std::string(weightsName) + " holds tensor " + shown(name) + ", which the description does not lay out");
        if (!entry.is_object() || !entry.contains("dtype") || !entry["dtype"].is_string() || !entry.contains("shape") ||
            !entry.contains("data_offsets"))
            refuse(folder, "tensor " + shown(name) + " has no valid entry in " + weightsName);
        const auto type = safetensorsTypeNamed(entry["dtype"].get<std::string>());
        if (!type || *type != declared->second.dataType)
            refuse(folder, "tensor " + shown(name) + " is not of the element type its description gives");
        if (shapeOf(entry["shape"], name, folder) != declared->second.shape)
            refuse(folder, "tensor " + shown(name) + " is not of the shape its description gives");
        const json &offsets = entry["data_offsets"];
        if (!offsets.is_array() || offsets.size() != 2 || !offsets[0].is_number_unsigned() || !offsets[1].is_number_unsigned())
            refuse(folder, "tensor " + shown(name) + " has no valid place in " + weightsName);
        const std::uint64_t begin = offsets[0].get<std::uint64_t>();
        const std::uint64_t end = offsets[1].get<std::uint64_t>();
        const std::optional<std::uint64_t> bytes = byteCountOf(declared->second.shape, *type);
        if (!bytes || begin > end || end > dataSize || end - begin != *bytes)
            refuse(folder, "tensor " + shown(name) + " does not fit its place in " + weightsName);
        tensors.push_back({name, *type, declared->second.shape, dataStart + begin, *bytes});
    }
    if (tensors.size() != declaration.layout.size())
        refuse(folder, std::string(weightsName) + " lacks tensors that the description lays out");

    // Packed back to back from the start of the data to the end of the file.
    // Empty tensors take no bytes: they sort before the one that starts where they lie.
    std::sort(tensors.begin(), tensors.end(), [](const Tensor &a, const Tensor &b) {
        return std::pair(a.fileOffset, a.byteCount) < std::pair(b.fileOffset, b.byteCount);
    });
    std::uint64_t next = dataStart;
    for (const Tensor &tensor : tensors) {
        if (tensor.fileOffset != next)
            refuse(folder, "the tensors of " + std::string(weightsName) + " overlap or leave gaps");
        next += tensor.byteCount;
    }
    if (next != dataStart + dataSize)
        refuse(folder, std::string(weightsName) + " is not of the size its header gives");
    return {std::move(weights.file), std::move(tensors)};
}

// What a run takes besides the tensors: what it holds of the features its
// description declares, and the working memory that the program's statement
// gives for these sizes (an attention's scores over every head, a
// convolution's output), which the features alone do not show. Checked
// against the statement where the program states one, so never larger than
// it allows.
std::uint64_t runtimeBytesOf(const MLModelDescription &description, std::uint64_t workingBytes)
{
    std::uint64_t bytes = workingBytes;
    for (const auto *features : {&description.inputDescriptionsByName, &description.outputDescriptionsByName}) {
        for (const auto &[name, feature] : *features)
            bytes = saturatingSum(bytes, heldFeatureBytes(feature));
    }
    return bytes;
}

// The array's elements in row-major order, as bytes.
std::string denseBytes(const MLMultiArray &array)
{
    const std::size_t element = elementSize(array.dataType());
    std::string bytes(std::size_t(array.count()) * element, '\0');
    if (array.isContiguous()) {
        std::memcpy(bytes.data(), array.dataPointer(), bytes.size());
        return bytes;
    }
    const auto *base = static_cast<const char *>(array.dataPointer());
    for (std::int64_t i = 0; i < array.count(); ++i)
        std::memcpy(bytes.data() + std::size_t(i) * element, base + array.offsetOfLinearIndex(i) * std::int64_t(element), element);
    return bytes;
}

} // namespace

std::uint64_t saturatingSum(std::uint64_t a, std::uint64_t b)
{
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t heldFeatureBytes(const MLFeatureDescription &feature)
{
    constexpr std::uint64_t copies = 3;
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    const std::optional<std::uint64_t> bytes = byteCountOf(feature.shape, feature.dataType);
    return !bytes || *bytes > most / copies ? most : *bytes * copies;
}

bool isValidName(const std::string &name)
{
    if (name.empty() || name.size() > longestName || reservedNames().contains(name))
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        if (!letter && !(i > 0 && c >= '0' && c <= '9'))
            return false;
    }
    return true;
}

ConfinedFolder open(const fs::path &folder)
{
    try {
        return ConfinedFolder(folder);
    } catch (const ConfinedFileError &refused) {
        refuse(folder, refused);
    }
}

ConfinedFolder openInside(const ConfinedFolder &parent, const fs::path &relative)
{
    try {
        return parent.folder(relative);
    } catch (const ConfinedFileError &refused) {
        refuse(parent.path() / relative, refused);
    }
}

Contents read(const fs::path &folder)
{
    return read(open(folder));
}

Contents read(const ConfinedFolder &confined)
{
    return read(inspect(confined, std::nullopt));
}

Contents read(const Inspection &inspection)
{
    const fs::path &folder = inspection.folder;
    if (!inspection.weights)
        refuse(folder, "it was not weighed");
    // The description as it was weighed, and the weights file as it was
    // opened then: a file put in either's place since is never read. One
    // grown, cut or written over in place since does not hold what was
    // weighed, and waits for another look.
    struct stat status{};
    if (::fstat(inspection.weights->descriptor(), &status) != 0 || std::uint64_t(status.st_size) != inspection.weights->size())
        refuse(folder, std::string(weightsName) + " changed after it was checked; it is checked again before it loads",
               MLModelError::Kind::unreachable);
    Declaration declaration = parseDescription(inspection.descriptionText, folder);
    if (!MLPrograms::source(declaration.program))
        refuse(folder, programLacked);
    const ExpectedWeights expected = expectedWeights(declaration, folder);
    CheckedWeights weights = readWeights(*inspection.weights, declaration, expected, folder);
    return Contents{folder,
                    std::move(declaration.program),
                    std::move(declaration.parameters),
                    std::move(declaration.description),
                    std::move(weights.tensors),
                    std::move(weights.file)};
}

void readTensor(const Contents &contents, const Tensor &tensor, void *into)
{
    readExactly(contents.weights, tensor.fileOffset, into, tensor.byteCount, contents.folder);
}

void write(const fs::path &folder, const Model &model)
{
    json root = json::parse(model.description.toJSON());
    root["program"] = model.program;
    root["parameters"] = json::object();
    for (const auto &[name, value] : model.parameters)
        root["parameters"][name] = value;
    json header = json::object();
    root["tensors"] = json::array();
    std::uint64_t offset = 0;
    for (const auto &[name, array] : model.tensors) {
        if (!isValidName(name))
            throw MLModelError("cannot write tensor " + shown(name) + ": not a valid name");
        // The header would keep only one of them, and the layout both.
        if (header.contains(name))
            throw MLModelError("cannot write tensor " + shown(name) + ": the model holds two tensors of that name");
        const std::uint64_t bytes = std::uint64_t(array.count()) * elementSize(array.dataType());
        root["tensors"].push_back({{"name", name}, {"dataType", dataTypeName(array.dataType())}, {"shape", array.shape()}});
        header[name] = {{"dtype", safetensorsType(array.dataType())}, {"shape", array.shape()}, {"data_offsets", {offset, offset + bytes}}};
        offset += bytes;
    }
    std::string headerText = header.dump();
    // Padded to a multiple of 8 bytes, so that the data starts aligned.
    headerText.append((8 - (8 + headerText.size()) % 8) % 8, ' ');

    const auto fail = [&folder](const fs::path &what, const std::string &why) {
        throw MLModelError("cannot write the model to " + folder.string() + ": " + what.filename().string() + " " + why);
    };
    std::error_code error;
    fs::create_directories(folder, error);
    std::optional<ConfinedFolder> confined;
    try {
        if (!error)
            confined.emplace(folder);
    } catch (const ConfinedFileError &refused) {
        fail(folder, "cannot be made a folder: " + refused.reason());
    }
    if (!confined)
        fail(folder, "cannot be made a folder: " + error.message());
    // Each file is made anew inside the folder, whatever stood at its name,
    // and checked once closed, so that a write the disk refused late is not
    // taken for a whole one.
    const auto writeFile = [&](const char *name, const std::function<bool(int)> &content) {
        FileDescriptor file;
        try {
            file = confined->replaceFile(name, 0644);
        } catch (const ConfinedFileError &refused) {
            // Why it could not be made, or what stands in its place that cannot be replaced.
            const std::string said = predicateOf(refused, name);
            fail(name, refused.kind() == ConfinedFileError::Kind::unreadable ? said : "cannot be created: it " + said);
        }
        if (!content(file.get()) || !file.close())
            fail(name, std::string("could not be written whole: ") + std::strerror(errno));
    };
    const auto written = [](int file, const std::string &bytes) {
        return FileDescriptor::writeAll(file, reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
    };
    writeFile(weightsName, [&](int weights) {
        std::string length(8, '\0');
        for (std::size_t i = 0; i < length.size(); ++i)
            length[i] = char((std::uint64_t(headerText.size()) >> (8 * i)) & 0xff);
        if (!written(weights, length + headerText))
            return false;
        return std::all_of(model.tensors.begin(), model.tensors.end(),
                           [&](const auto &tensor) { return written(weights, denseBytes(tensor.second)); });
    });
    writeFile(descriptionName, [&](int description) { return written(description, root.dump(1) + '\n'); });
    writeFile(markerName, [&](int marker) { return written(marker, "data"); });
}

bool isWhole(const fs::path &folder)
{
    return !refusal(folder);
}

Inspection inspect(const fs::path &folder, const std::optional<std::string> &slotProgram)
{
    return inspect(open(folder), slotProgram);
}

Inspection inspect(const ConfinedFolder &confined, const std::optional<std::string> &slotProgram)
{
    const fs::path &folder = confined.path();
    if (holdsFormerForm(confined))
        throw MLModelError(formerFormReason(folder), MLModelError::Kind::formerForm);
    std::string descriptionText = readDescriptionText(confined);
    Declaration declaration = parseDescription(descriptionText, folder);
    // A program the process defined for itself states nothing and stands in
    // for any slot's; every program of Lumora's states what it runs on.
    const bool definedHere = MLPrograms::source(declaration.program) && !MLPrograms::shapes(declaration.program);
    if (slotProgram && declaration.program != *slotProgram && !definedHere)
        refuse(folder, "it names the program " + shown(declaration.program) + ", where its place runs " + *slotProgram);
    if (!MLPrograms::source(declaration.program))
        refuse(folder, programLacked);
    ExpectedWeights expected = expectedWeights(declaration, folder);
    WeightsFile weights = checkWeights(openWeightsFile(confined), expected, folder);
    return Inspection{folder,
                      std::move(declaration.program),
                      std::move(expected.sizes),
                      expected.tensorBytes,
                      runtimeBytesOf(declaration.description, expected.workingBytes),
                      declaration.description,
                      std::move(descriptionText),
                      std::move(weights.file)};
}

std::optional<std::string> refusal(const fs::path &folder)
{
    try {
        inspect(folder, std::nullopt);
        return std::nullopt;
    } catch (const MLModelError &failure) {
        return std::string(failure.what());
    }
}

std::string formerFormReason(const fs::path &folder)
{
    return "the model at " + folder.string() +
           " is in the former form, an archive that carries a program of its own, which Lumora does not run: it must "
           "be converted again";
}

bool isFormerForm(const fs::path &folder)
{
    std::optional<ConfinedFolder> confined;
    try {
        confined = ConfinedFolder::openIfPresent(folder);
    } catch (const ConfinedFileError &refused) {
        // A loop of links or no folder there holds no model of either form;
        // a folder that could not be looked at may hold one.
        if (isOfTheMoment(refused.failureCause()))
            refuse(folder, refused);
        return false;
    }
    return confined && holdsFormerForm(*confined);
}

} // namespace ModelFolder
