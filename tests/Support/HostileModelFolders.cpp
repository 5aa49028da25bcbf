#include "Support/HostileModelFolders.h"

#include "Platform/ML/ModelFolder.h"
#include "Support/DiarizerTestModels.h"
#include "Support/OrvaneFixture/OrvaneFixture.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>

namespace HostileModelFolders {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::uint64_t threeGiB = std::uint64_t(3) << 30;

std::string readAll(const fs::path &file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const fs::path &file, const std::string &bytes)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out.write(bytes.data(), std::streamsize(bytes.size())))
        throw std::runtime_error("cannot write " + file.string());
}

std::uint64_t headerLength(const std::string &weights)
{
    std::uint64_t length = 0;
    for (int i = 7; i >= 0; --i)
        length = length << 8 | static_cast<unsigned char>(weights[std::size_t(i)]);
    return length;
}

json header(const fs::path &folder)
{
    const std::string weights = readAll(folder / ModelFolder::weightsName);
    return json::parse(weights.substr(8, headerLength(weights)));
}

void editDescription(const fs::path &folder, const std::function<void(json &)> &edit)
{
    json description = json::parse(readAll(folder / ModelFolder::descriptionName));
    edit(description);
    writeAll(folder / ModelFolder::descriptionName, description.dump(1));
}

json &namedEntry(json &list, const std::string &name)
{
    for (json &entry : list) {
        if (entry["name"] == name)
            return entry;
    }
    throw std::invalid_argument("no entry " + name);
}

// The model of a whole folder, read back for editing.
ModelFolder::Model modelIn(const fs::path &folder)
{
    const ModelFolder::Contents contents = ModelFolder::read(folder);
    ModelFolder::Model model{contents.program, contents.parameters, contents.description, {}};
    for (const ModelFolder::Tensor &tensor : contents.tensors) {
        MLMultiArray array(tensor.shape, tensor.dataType);
        ModelFolder::readTensor(contents, tensor, array.dataPointer());
        model.tensors.emplace_back(tensor.name, array);
    }
    return model;
}

void replaceTensor(ModelFolder::Model &model, const std::string &name, std::vector<std::int64_t> shape)
{
    for (auto &[tensorName, array] : model.tensors) {
        if (tensorName == name) {
            array = MLMultiArray(std::move(shape), MLMultiArrayDataType::float32);
            return;
        }
    }
    throw std::invalid_argument("no tensor " + name);
}

// The segmentation model with its LSTM laid out as `layers` layers of `units` units.
void writeSegmentationLSTM(const fs::path &whole, const fs::path &folder, std::int64_t layers, std::int64_t units)
{
    ModelFolder::Model model = modelIn(whole);
    replaceTensor(model, "lstm_w_ih_first", {2, 4 * units, 60});
    replaceTensor(model, "lstm_w_ih", {layers - 1, 2, 4 * units, 2 * units});
    replaceTensor(model, "lstm_w_hh", {layers, 2, 4 * units, units});
    replaceTensor(model, "lstm_b_ih", {layers, 2, 4 * units});
    replaceTensor(model, "lstm_b_hh", {layers, 2, 4 * units});
    replaceTensor(model, "linear0_w", {128, 2 * units});
    ModelFolder::write(folder, model);
}

void copyFolder(const fs::path &from, const fs::path &to)
{
    fs::remove_all(to);
    fs::copy(from, to, fs::copy_options::recursive);
}

} // namespace

void replaceWeightsHeader(const fs::path &folder, const std::string &newHeader)
{
    const std::string weights = readAll(folder / ModelFolder::weightsName);
    std::string length(8, '\0');
    for (int i = 0; i < 8; ++i)
        length[std::size_t(i)] = char((std::uint64_t(newHeader.size()) >> (8 * i)) & 0xff);
    writeAll(folder / ModelFolder::weightsName, length + newHeader + weights.substr(8 + headerLength(weights)));
}

std::vector<Case> write(const fs::path &root)
{
    const fs::path whole = root / "whole";
    if (!fs::exists(whole / "speech" / "config.json")) {
        OrvaneFixtureSize size = OrvaneFixtureSize::programTiny();
        size.vocabularySize = 1000;
        OrvaneFixture::writeProgramSpeechModelFolder(whole / "speech", size, {1, 2, 3}, FixtureTokenizerSize::small);
        DiarizerTestModels::writeProgramModels(whole / "speaker");
    }
    const fs::path mel = whole / "speech" / "MelSpectrogram.mlmodelc";
    const fs::path encoder = whole / "speech" / "AudioEncoder.mlmodelc";
    const fs::path decoder = whole / "speech" / "TextDecoder.mlmodelc";
    const fs::path segmentation = whole / "speaker" / "pyannote_segmentation.mlmodelc";

    std::vector<Case> cases;
    const auto add = [&](const std::string &what, const std::string &reason, const fs::path &from,
                         const std::function<void(const fs::path &)> &edit, bool refusedByTheCheapCheck = true) {
        const fs::path folder = root / "cases" / (std::to_string(cases.size()) + ".mlmodelc");
        if (!from.empty())
            copyFolder(from, folder);
        edit(folder);
        cases.push_back({what, folder, reason, refusedByTheCheapCheck});
    };

    add("segmentation LSTM of 10^9 layers with nothing in them", "its lstm_units is 0", {}, [&](const fs::path &folder) {
        writeSegmentationLSTM(segmentation, folder, 1'000'000'000, 0);
    });
    add("segmentation LSTM of 1,000 layers", "its lstm_layers is 1000", {}, [&](const fs::path &folder) {
        writeSegmentationLSTM(segmentation, folder, 1000, 1);
    });
    add("decoder caches declared [1, 65536, 1, 4096]", "input key_cache is float16 [1, 65536, 1, 4096]", decoder, [](const fs::path &folder) {
        editDescription(folder, [](json &description) {
            for (const char *cache : {"key_cache", "value_cache"})
                namedEntry(description["inputs"], cache)["shape"] = {1, 65536, 1, 4096};
        });
    });
    add("mel audio declared [30000000]", "input audio is float32 [30000000]", mel, [](const fs::path &folder) {
        editDescription(folder, [](json &description) { namedEntry(description["inputs"], "audio")["shape"] = {30'000'000}; });
    });
    add("an extra 3 GB tensor in a sparse weights file", "tensor extra, which its program does not take", mel, [](const fs::path &folder) {
        const std::uint64_t data = fs::file_size(folder / ModelFolder::weightsName) - 8 -
                                   headerLength(readAll(folder / ModelFolder::weightsName));
        const std::int64_t elements = std::int64_t(threeGiB / 4);
        editDescription(folder, [&](json &description) {
            description["tensors"].push_back({{"name", "extra"}, {"dataType", "float32"}, {"shape", {elements}}});
        });
        json entries = header(folder);
        entries["extra"] = {{"dtype", "F32"}, {"shape", {elements}}, {"data_offsets", {data, data + threeGiB}}};
        replaceWeightsHeader(folder, entries.dump());
        const fs::path weights = folder / ModelFolder::weightsName;
        fs::resize_file(weights, fs::file_size(weights) + threeGiB);
    });
    add("3 GB more in a sparse weights file than its model lays out", "holds more than its description lays out", mel, [](const fs::path &folder) {
        const fs::path weights = folder / ModelFolder::weightsName;
        fs::resize_file(weights, fs::file_size(weights) + threeGiB);
    });
    for (const std::int64_t heads : {std::int64_t(0), std::int64_t(1'000'000'000), std::int64_t(3)}) {
        const std::string reason = heads == 3 ? "its heads (3) does not divide its width (64)" : "its heads is " + std::to_string(heads);
        add("encoder heads " + std::to_string(heads), reason, encoder,
            [heads](const fs::path &folder) { editDescription(folder, [heads](json &description) { description["parameters"]["heads"] = heads; }); });
    }
    // Entries "a0":0 and so on, padded with blanks to `bytes`.
    const auto tinyEntries = [](std::size_t bytes) {
        std::string text = "{";
        for (std::size_t i = 0; text.size() + 16 < bytes; ++i)
            text += (i ? ",\"a" : "\"a") + std::to_string(i) + "\":0";
        text += "}";
        return text + std::string(bytes - text.size(), ' ');
    };
    add("a 16 MiB header of tiny entries", "has a header longer than its tensors need", mel, [&](const fs::path &folder) { replaceWeightsHeader(folder, tinyEntries(16u << 20)); });
    add("a header of tiny entries as long as the model's may be", "holds more entries than it may", mel,
        [&](const fs::path &folder) { replaceWeightsHeader(folder, tinyEntries(6000)); }, false);

    // What stands in place of a file: never followed, never waited on. The
    // links outside lead to whole files of the same model, which would load.
    const fs::path outside = root / "outside";
    fs::create_directories(outside);
    for (const char *name : {ModelFolder::descriptionName, ModelFolder::weightsName}) {
        fs::copy_file(mel / name, outside / name, fs::copy_options::overwrite_existing);
        const std::string link = std::string(name) + " is a link, not a plain file";
        const auto linkTo = [name](const fs::path &target) {
            return [name, target](const fs::path &folder) {
                fs::remove(folder / name);
                fs::create_symlink(target, folder / name);
            };
        };
        add(std::string(name) + " as a link to a whole file outside", link, mel, linkTo(outside / name));
        add(std::string(name) + " as a dangling link", link, mel, linkTo(root / "nowhere"));
        add(std::string(name) + " as a link to /dev/zero", link, mel, linkTo("/dev/zero"));
        add(std::string(name) + " as a FIFO", std::string(name) + " is a FIFO, not a plain file", mel, [name](const fs::path &folder) {
            fs::remove(folder / name);
            if (::mkfifo((folder / name).c_str(), 0600) != 0)
                throw std::runtime_error("cannot make a FIFO: " + std::string(std::strerror(errno)));
        });
    }
    add("the folder a link to itself", "lies in a loop of links", {}, [](const fs::path &folder) {
        fs::remove_all(folder);
        fs::create_symlink(folder.filename(), folder);
    });
    return cases;
}

} // namespace HostileModelFolders
