#include "Platform/Core/FailureCause.h"
#include "Platform/Core/SharedLibrary.h"
#include "Platform/ML/MLBackendModule.h"
#include "Platform/ML/MLDictionaryFeatureProvider.h"
#include "Platform/ML/MLModel.h"
#include "Platform/ML/MLPrograms.h"
#include "Platform/ML/MLRuntime.h"
#include "Platform/ML/ModelFolder.h"
#include "Orvane/Core/OrvanePrograms.h"
#include "Sonexa/Shared/SonexaPrograms.h"

#include "Support/DescriptorsTaken.h"
#include "Support/HostileModelFolders.h"
#include "Support/MLModelWriter.h"
#include "Support/OrvaneFixture/OrvaneFixture.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QTemporaryDir>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>

namespace {

// Taken before main runs: whether the program brought the runtime with it.
const bool runtimeMappedAtStart = libraryIsMapped("libtorch");

// What a process that has not used a model yet sees as it loads its first.
void loadTheFirstModel()
{
    EXPECT_FALSE(runtimeMappedAtStart);
    MLMultiArray input({3}, MLMultiArrayDataType::float32);
    for (int i = 0; i < 3; ++i)
        input.setValue(i, i + 1);
    MLModelDescription description = MLModelDescription::fromJSON(nlohmann::json::parse(
        R"({"inputs": [{"name": "x", "dataType": "float32", "shape": [3]}],
            "outputs": [{"name": "y", "dataType": "float32", "shape": [3]}]})"));
    MLRuntime::setForwardThreadCount(2);
    EXPECT_EQ(MLModel::forwardTime(), std::chrono::nanoseconds(0));
    EXPECT_FALSE(libraryIsMapped("libtorch"));

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::filesystem::path folder = dir.filePath("Double.mlmodelc").toStdString();
    MLModelWriter writer;
    writer.define("def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n"
                  "    return {'y': inputs['x'] * 2.0}\n");
    writer.setDescription(description);
    writer.saveCompiledModel(folder);
    // A model folder is data: writing one needs no runtime.
    EXPECT_FALSE(libraryIsMapped("libtorch"));

    const auto model = MLModel::load(folder);
    EXPECT_TRUE(libraryIsMapped("libtorch"));
    const auto output = model->prediction(MLDictionaryFeatureProvider({{"x", MLFeatureValue(input)}}));
    const MLMultiArray doubled = *output->featureValue("y")->multiArrayValue();
    EXPECT_EQ(doubled.value(2), 6.0);
    // The counter the callers read is the one the forward calls add to.
    EXPECT_GT(MLModel::forwardTime(), std::chrono::nanoseconds(0));

    // The BLAS library that came with the runtime took the other half of the cores.
    if (!std::getenv("OPENBLAS_NUM_THREADS") && !std::getenv("OMP_NUM_THREADS")) {
        const SharedLibrary blas("libopenblas.so.0");
        const auto blasThreads = reinterpret_cast<int (*)()>(blas.symbol("openblas_get_num_threads"));
        ASSERT_NE(blasThreads, nullptr);
        EXPECT_EQ(blasThreads(), std::max(1, static_cast<int>(std::thread::hardware_concurrency()) / 2));
    }
}

} // namespace

// The runtime is loaded once for a process, with its first model: the case
// runs in a process of its own, which starts before anything has used a model.
TEST(ModelRuntimeTest, TheRuntimeLoadsWithTheFirstModelAndCountsItsForwardCalls)
{
    runInOwnProcess(loadTheFirstModel);
}

namespace {

std::string readText(const std::filesystem::path &file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const std::filesystem::path &file, const std::string &text)
{
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// The length of the weights file's header, from its first 8 bytes.
std::uint64_t headerLength(const std::string &weights)
{
    std::uint64_t length = 0;
    for (int i = 7; i >= 0; --i)
        length = length << 8 | static_cast<unsigned char>(weights[std::size_t(i)]);
    return length;
}

void replaceInFile(const std::filesystem::path &file, const std::string &from, const std::string &to)
{
    std::string text = readText(file);
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from << " in " << text;
    writeText(file, text.replace(at, from.size(), to));
}

// A model that scales its input by its one tensor's first element.
void writeScaleModel(const std::filesystem::path &folder)
{
    MLModelWriter writer;
    MLMultiArray weights({2, 3}, MLMultiArrayDataType::float32);
    weights.setValue(0, 3.0);
    writer.addBuffer("weights", weights);
    writer.setParameter("repeat", 2);
    writer.define("def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n"
                  "    y = inputs['x']\n"
                  "    for i in range(self.repeat):\n"
                  "        y = y * self.weights[0, 0]\n"
                  "    return {'y': y}\n");
    writer.setDescription(MLModelDescription::fromJSON(nlohmann::json::parse(
        R"({"inputs": [{"name": "x", "dataType": "float32", "shape": [1]}],
            "outputs": [{"name": "y", "dataType": "float32", "shape": [1]}]})")));
    writer.saveCompiledModel(folder);
}

std::string loadFailure(const std::filesystem::path &folder)
{
    try {
        MLModel::load(folder);
    } catch (const MLModelError &failure) {
        return failure.what();
    }
    return "loaded";
}

} // namespace

// A model folder holds data only: its tensors are checked against the layout
// its description gives before any of them is used, and whatever does not
// match, or is cut short, is refused with the reason and never runs. The
// cheap check reads the description and the weights file's size, not its
// header: what the header alone shows is refused where the model loads.
TEST(ModelRuntimeTest, AFolderLoadsOnlyWhenItsTensorsMatchTheLayoutItDescribes)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::filesystem::path whole = dir.filePath("Scale.mlmodelc").toStdString();
    writeScaleModel(whole);
    ASSERT_TRUE(ModelFolder::isWhole(whole));
    MLMultiArray input({1}, MLMultiArrayDataType::float32);
    input.setValue(0, 2.0);
    const auto output = MLModel::load(whole)->prediction(MLDictionaryFeatureProvider({{"x", MLFeatureValue(input)}}));
    EXPECT_EQ(output->featureValue("y")->multiArrayValue()->value(0), 18.0);

    const std::string weights = readText(whole / ModelFolder::weightsName);
    const std::string header = weights.substr(8, headerLength(weights));
    enum class Seen { byTheCheapCheck, atLoadOnly };
    struct Case
    {
        const char *what;
        std::function<void(const std::filesystem::path &)> damage;
        const char *expected;
        Seen seen = Seen::byTheCheapCheck;
    };
    const auto onHeader = [&](const std::string &from, const std::string &to) {
        return [=](const std::filesystem::path &folder) {
            std::string changed = header;
            const std::size_t at = changed.find(from);
            ASSERT_NE(at, std::string::npos) << from;
            HostileModelFolders::replaceWeightsHeader(folder, changed.replace(at, from.size(), to));
        };
    };
    const auto onDescription = [](const std::string &from, const std::string &to) {
        return [=](const std::filesystem::path &folder) { replaceInFile(folder / ModelFolder::descriptionName, from, to); };
    };
    const auto cutBy = [](std::size_t bytes) {
        return [=](const std::filesystem::path &folder) {
            const std::string content = readText(folder / ModelFolder::weightsName);
            writeText(folder / ModelFolder::weightsName, content.substr(0, content.size() - bytes));
        };
    };
    const Case cases[] = {
        {"weights cut by one byte", cutBy(1), "weights.safetensors"},
        {"weights cut into the header", cutBy(weights.size() - 12), "weights.safetensors"},
        {"weights missing", [](const auto &folder) { std::filesystem::remove(folder / ModelFolder::weightsName); },
         "weights.safetensors is missing"},
        {"a shape the description does not give", onHeader("[2,3]", "[3,2]"), "not of the shape its description gives",
         Seen::atLoadOnly},
        {"an element type the description does not give", onHeader("\"F32\"", "\"I32\""), "not of the element type",
         Seen::atLoadOnly},
        {"bytes outside the file", onHeader("[0,24]", "[0,240]"), "does not fit its place", Seen::atLoadOnly},
        {"a header length past the file", onHeader("{", "{\"pad\":{\"x\":[[[[[[1]]]]]]},"), "not valid", Seen::atLoadOnly},
        {"a tensor the description does not lay out", onDescription("\"name\": \"weights\"", "\"name\": \"other\""),
         "which the description does not lay out", Seen::atLoadOnly},
        {"a name that cannot be an attribute", onDescription("\"name\": \"weights\"", "\"name\": \"__import__('os')\""),
         "has no valid name"},
        {"a parameter out of bounds", onDescription("\"repeat\": 2", "\"repeat\": -1"), "has no valid value"},
        {"a program Lumora does not have", onDescription("\"program\": \"local.", "\"program\": \"elsewhere."),
         "names a program Lumora does not have"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::filesystem::path folder = dir.filePath(QString::fromUtf8(c.what)).toStdString();
        std::filesystem::copy(whole, folder);
        c.damage(folder);
        const std::string failure = loadFailure(folder);
        EXPECT_NE(failure.find(c.expected), std::string::npos) << failure;
        EXPECT_EQ(ModelFolder::isWhole(folder), c.seen == Seen::atLoadOnly);
    }
}

// A model folder is opened once and read through the files that were
// checked: a weights file swapped after the full read (here for a FIFO)
// leaves the load the tensors that were checked; one swapped before the load
// is refused in one line, never waited on; one cut short after the read is
// refused in one line. A folder its caller names through a link is the
// caller's own choice, and loads.
TEST(ModelRuntimeTest, AModelLoadsFromTheFilesThatWereChecked)
{
    TemporaryDirectory dir;
    const std::filesystem::path real = dir.path() / "real" / "Scale.mlmodelc";
    writeScaleModel(real);
    const auto scaled = [](const std::filesystem::path &folder) {
        MLMultiArray input({1}, MLMultiArrayDataType::float32);
        input.setValue(0, 2.0);
        return MLModel::load(folder)->prediction(MLDictionaryFeatureProvider({{"x", MLFeatureValue(input)}}))
            ->featureValue("y")->multiArrayValue()->value(0);
    };
    const auto fifoOver = [](const std::filesystem::path &file) {
        const std::filesystem::path fifo = file.parent_path() / "fifo";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        std::filesystem::rename(fifo, file);
    };

    std::filesystem::create_directory_symlink(real, dir.path() / "Linked.mlmodelc");
    EXPECT_EQ(scaled(dir.path() / "Linked.mlmodelc"), 18.0);

    const std::filesystem::path swapped = dir.path() / "Swapped.mlmodelc";
    std::filesystem::copy(real, swapped);
    const ModelFolder::Contents contents = ModelFolder::read(swapped);
    fifoOver(swapped / ModelFolder::weightsName);
    const auto model = MLBackendModule::shared().load(contents, *MLPrograms::source(contents.program));
    MLMultiArray input({1}, MLMultiArrayDataType::float32);
    input.setValue(0, 2.0);
    const MLBackend::Prediction prediction = model->forward({{"x", input, MLMultiArrayDataType::float32}}, 1);
    EXPECT_EQ(prediction.outputs.at("y").value(0), 18.0);

    const std::filesystem::path late = dir.path() / "Late.mlmodelc";
    std::filesystem::copy(real, late);
    ASSERT_EQ(ModelFolder::refusal(late), std::nullopt);
    fifoOver(late / ModelFolder::weightsName);
    const std::string failure = loadFailure(late);
    EXPECT_EQ(failure, "the model at " + late.string() + " cannot be loaded: weights.safetensors is a FIFO, not a plain file");

    const std::filesystem::path cut = dir.path() / "Cut.mlmodelc";
    std::filesystem::copy(real, cut);
    const ModelFolder::Contents checked = ModelFolder::read(cut);
    std::filesystem::resize_file(cut / ModelFolder::weightsName, 8);
    try {
        MLBackendModule::shared().load(checked, *MLPrograms::source(checked.program));
        ADD_FAILURE() << "loaded";
    } catch (const MLModelError &refused) {
        const std::string said = refused.what();
        EXPECT_EQ(said.rfind("the model at " + cut.string() + " cannot be loaded: ", 0), 0u) << said;
        EXPECT_NE(said.find("is cut short"), std::string::npos) << said;
        EXPECT_EQ(said.find('\n'), std::string::npos) << said;
    }
}

// A folder in the former form, an archive that carries its own program, is
// refused as such without being opened: it must be converted again.
TEST(ModelRuntimeTest, AFolderInTheFormerFormIsRefusedUnopened)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::filesystem::path folder = dir.filePath("Former.mlmodelc").toStdString();
    std::filesystem::create_directories(folder);
    writeText(folder / "coremldata.bin", "torchscript");
    writeText(folder / "model.pt", "not even an archive");
    EXPECT_TRUE(ModelFolder::isFormerForm(folder));
    EXPECT_FALSE(ModelFolder::isWhole(folder));
    // A folder that cannot be looked at now is neither form: refused with a cause of the moment.
    {
        DescriptorsTaken taken;
        ASSERT_TRUE(taken.lowered());
        try {
            const bool former = ModelFolder::isFormerForm(folder);
            ADD_FAILURE() << "answered " << former << " without looking";
        } catch (const MLModelError &failure) {
            EXPECT_EQ(failure.kind(), MLModelError::Kind::unreachable);
            EXPECT_EQ(knownCauseOf(failure), FailureCause::system) << failure.what();
        }
    }
    try {
        MLModel::load(folder);
        FAIL() << "loaded";
    } catch (const MLModelError &failure) {
        EXPECT_EQ(failure.kind(), MLModelError::Kind::formerForm);
        EXPECT_NE(std::string(failure.what()).find("converted again"), std::string::npos) << failure.what();
    }
}

namespace {

void expectOneLine(const std::string &message)
{
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    EXPECT_EQ(message.find("<--- HERE"), std::string::npos) << message;
    EXPECT_EQ(message.find("Traceback"), std::string::npos) << message;
}

// Hostile folders, each refused as a load would meet it.
void refuseHostileFolders()
{
    OrvanePrograms::install();
    SonexaPrograms::install();
    TemporaryDirectory dir;
    const std::vector<HostileModelFolders::Case> cases = HostileModelFolders::write(dir.path());
    const std::filesystem::path outside = dir.path() / "outside" / ModelFolder::weightsName;
    const std::string outsideBytes = readText(outside);
    for (const HostileModelFolders::Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto start = std::chrono::steady_clock::now();
        const std::string failure = loadFailure(c.folder);
        EXPECT_LT(std::chrono::steady_clock::now() - start, timeForLiveProgram(std::chrono::seconds(1)));
        EXPECT_EQ(failure.rfind("the model at " + c.folder.string() + " cannot be loaded: ", 0), 0u) << failure;
        EXPECT_NE(failure.find(c.reason), std::string::npos) << failure;
        expectOneLine(failure);
        const std::optional<std::string> refusal = ModelFolder::refusal(c.folder);
        if (c.refusedByTheCheapCheck)
            EXPECT_EQ(refusal.value_or("none"), failure);
        else
            EXPECT_EQ(refusal, std::nullopt);
    }
    EXPECT_EQ(cases.size(), 20u);
    EXPECT_EQ(readText(outside), outsideBytes);
    // The folders they were made from pass both checks.
    for (const char *side : {"speech", "speaker"}) {
        for (const auto &entry : std::filesystem::directory_iterator(dir.path() / "whole" / side)) {
            if (entry.path().extension() != ".mlmodelc")
                continue;
            SCOPED_TRACE(entry.path().string());
            EXPECT_EQ(ModelFolder::refusal(entry.path()), std::nullopt);
            EXPECT_NO_THROW(ModelFolder::read(entry.path()));
        }
    }

    // The cheap check reads the description and the weights file's length
    // prefix and size, never the header: a header of blanks passes it.
    const std::filesystem::path blank = dir.path() / "blank.mlmodelc";
    std::filesystem::copy(dir.path() / "whole" / "speech" / "MelSpectrogram.mlmodelc", blank);
    HostileModelFolders::replaceWeightsHeader(blank, std::string(headerLength(readText(blank / ModelFolder::weightsName)), ' '));
    EXPECT_EQ(ModelFolder::refusal(blank), std::nullopt);
    EXPECT_NE(loadFailure(blank).find("weights.safetensors is not valid"), std::string::npos) << loadFailure(blank);

    // Nothing was read into the runtime, nor any program compiled.
    EXPECT_FALSE(libraryIsMapped("libtorch"));
}

} // namespace

// Folders that once made a load or a job run without bound, or fail at the
// first prediction, each passing the checks that came before programs stated
// what they run on, and folders whose files are links or FIFOs, are refused
// at load in one line that names the folder, quickly whatever they claim to
// hold or lead to. The cheap check that the catalogue
// makes refuses, with the same line, every one that its description or its
// weights file's size shows. The case runs in a process of its own, which
// has not loaded the runtime.
TEST(ModelRuntimeTest, HostileFoldersAreRefusedInOneLineBeforeAnyWeightIsRead)
{
    runInOwnProcess(refuseHostileFolders);
}

namespace {

std::string predictionFailure(const MLModel &model, const std::string &name, const MLMultiArray &input,
                              std::optional<FailureCause> *cause = nullptr)
{
    try {
        model.prediction(MLDictionaryFeatureProvider({{name, MLFeatureValue(input)}}));
    } catch (const MLModelError &failure) {
        if (cause)
            *cause = knownCauseOf(failure);
        return failure.what();
    }
    return "predicted";
}

} // namespace

// A program that fails, at its compile or while it runs, says why in one
// line, without the program's traceback or source.
TEST(ModelRuntimeTest, FailingProgramsSayWhyInOneLine)
{
    OrvanePrograms::install();
    TemporaryDirectory dir;
    OrvaneFixtureSize size = OrvaneFixtureSize::programTiny();
    size.vocabularySize = 1000;
    OrvaneFixture::writeProgramSpeechModelFolder(dir.path() / "speech", size, {1, 2, 3}, FixtureTokenizerSize::small);
    const auto encoder = MLModel::load(dir.path() / "speech" / "AudioEncoder.mlmodelc");
    const std::string wrongShape =
        predictionFailure(*encoder, "melspectrogram_features", MLMultiArray({1, 8, 1, 30}, MLMultiArrayDataType::float32));
    EXPECT_EQ(wrongShape.rfind("prediction failed: ", 0), 0u) << wrongShape;
    expectOneLine(wrongShape);

    // A program from one float "x" to one float "y", with the parameters given.
    const auto writeScalarModel = [&](const char *name, const std::string &result,
                                      const std::map<std::string, std::int64_t> &parameters) {
        MLModelWriter writer;
        for (const auto &[parameter, value] : parameters)
            writer.setParameter(parameter, value);
        writer.define("def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n"
                      "    return {'y': " + result + "}\n");
        writer.setDescription(MLModelDescription::fromJSON(nlohmann::json::parse(
            R"({"inputs": [{"name": "x", "dataType": "float32", "shape": [1]}],
                "outputs": [{"name": "y", "dataType": "float32", "shape": [1]}]})")));
        writer.saveCompiledModel(dir.path() / name);
    };
    writeScalarModel("Divider.mlmodelc", "inputs['x'] * (6 // self.zero)", {{"zero", 0}});
    std::optional<FailureCause> divisionCause;
    const std::string division = predictionFailure(*MLModel::load(dir.path() / "Divider.mlmodelc"), "x",
                                                   MLMultiArray({1}, MLMultiArrayDataType::float32), &divisionCause);
    EXPECT_NE(division.find("division by 0"), std::string::npos) << division;
    expectOneLine(division);
    EXPECT_EQ(divisionCause, FailureCause::content);

    // The runtime's allocator out of room (more than any address space holds)
    // is memory's, which may be had later, never the model's.
    writeScalarModel("Greedy.mlmodelc", "inputs['x'] + torch.zeros([1 << 60])[0]", {});
    std::optional<FailureCause> memoryCause;
    const std::string memory = predictionFailure(*MLModel::load(dir.path() / "Greedy.mlmodelc"), "x",
                                                 MLMultiArray({1}, MLMultiArrayDataType::float32), &memoryCause);
    EXPECT_NE(memory.find("can't allocate memory"), std::string::npos) << memory;
    expectOneLine(memory);
    EXPECT_EQ(memoryCause, FailureCause::memory);

    MLModelWriter broken;
    broken.define("def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n"
                  "    return {'y': self.missing}\n");
    broken.saveCompiledModel(dir.path() / "Broken.mlmodelc");
    const std::string compile = loadFailure(dir.path() / "Broken.mlmodelc");
    EXPECT_NE(compile.find("missing"), std::string::npos) << compile;
    expectOneLine(compile);
}
