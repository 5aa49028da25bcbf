#include "Platform/Core/SharedLibrary.h"
#include "Platform/ML/MLDictionaryFeatureProvider.h"
#include "Platform/ML/MLModel.h"
#include "Platform/ML/MLModelWriter.h"
#include "Platform/ML/MLRuntime.h"
#include "Platform/ML/ModelFolder.h"

#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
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
    MLModelDescription description = MLModelDescription::fromJSON(
        R"({"inputs": [{"name": "x", "dataType": "float32", "shape": [3]}],
            "outputs": [{"name": "y", "dataType": "float32", "shape": [3]}]})");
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

// The weights file with its header replaced by `header` (padding kept out).
void replaceWeightsHeader(const std::filesystem::path &folder, const std::string &header)
{
    const std::string bytes = readText(folder / ModelFolder::weightsName);
    std::uint64_t oldLength = 0;
    for (int i = 7; i >= 0; --i)
        oldLength = oldLength << 8 | static_cast<unsigned char>(bytes[std::size_t(i)]);
    std::string length(8, '\0');
    for (int i = 0; i < 8; ++i)
        length[std::size_t(i)] = char((std::uint64_t(header.size()) >> (8 * i)) & 0xff);
    writeText(folder / ModelFolder::weightsName, length + header + bytes.substr(8 + oldLength));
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
    writer.setDescription(MLModelDescription::fromJSON(
        R"({"inputs": [{"name": "x", "dataType": "float32", "shape": [1]}],
            "outputs": [{"name": "y", "dataType": "float32", "shape": [1]}]})"));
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
    const std::size_t headerLength = std::size_t(static_cast<unsigned char>(weights[0]));
    const std::string header = weights.substr(8, headerLength);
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
            replaceWeightsHeader(folder, changed.replace(at, from.size(), to));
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
         "names a program Lumora does not have", Seen::atLoadOnly},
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
    try {
        MLModel::load(folder);
        FAIL() << "loaded";
    } catch (const MLModelError &failure) {
        EXPECT_EQ(failure.kind(), MLModelError::Kind::formerForm);
        EXPECT_NE(std::string(failure.what()).find("converted again"), std::string::npos) << failure.what();
    }
}
