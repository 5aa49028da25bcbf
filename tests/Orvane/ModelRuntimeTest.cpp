#include "Platform/ML/MLBackendModule.h"
#include "Platform/ML/MLDictionaryFeatureProvider.h"
#include "Platform/ML/MLModel.h"
#include "Platform/ML/MLModelWriter.h"
#include "Platform/ML/MLRuntime.h"
#include "Platform/ML/ModelArchive.h"
#include "Platform/ML/SharedLibrary.h"

#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

// Taken before main runs: whether the program brought the runtime with it.
const bool runtimeMappedAtStart = libraryIsMapped("libtorch");

std::string failureText(const std::filesystem::path &module)
{
    try {
        MLBackendModule opened(module);
    } catch (const MLModelError &failure) {
        return failure.what();
    }
    return "opened";
}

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
    EXPECT_TRUE(libraryIsMapped("libtorch"));
    writer.define("def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n"
                  "    return {'y': inputs['x'] * 2.0}\n");
    writer.setDescription(description);
    writer.saveCompiledModel(folder);

    const auto model = MLModel::load(folder);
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

TEST(ModelRuntimeTest, AModuleThatCannotServeIsAModelErrorInTheLoadersWords)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::filesystem::path text = dir.filePath("text.so").toStdString();
    std::ofstream(text) << "not a library";
    struct Case { std::filesystem::path module; std::string expected; };
    const Case cases[] = {
        {dir.filePath("missing.so").toStdString(), "missing.so: cannot open shared object file"},
        {text, "text.so: "},
        {"libm.so.6", "libm.so.6 has no lumoraMLBackend"},
    };
    for (const Case &c : cases) {
        const std::string failure = failureText(c.module);
        EXPECT_NE(failure.find("cannot load the model runtime: "), std::string::npos) << failure;
        EXPECT_NE(failure.find(c.expected), std::string::npos) << failure;
    }
}

TEST(ModelRuntimeTest, AnArchiveIsWholeOnlyWithItsDirectoryAndModule)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::filesystem::path folder = dir.filePath("Weights.mlmodelc").toStdString();
    MLModelWriter writer;
    MLMultiArray weights({1 << 18}, MLMultiArrayDataType::float32);
    writer.addBuffer("weights", weights);
    writer.define("def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n"
                  "    return {'y': inputs['x'] * self.weights[0]}\n");
    writer.setDescription(MLModelDescription::fromJSON(R"({"inputs": [], "outputs": []})"));
    writer.saveCompiledModel(folder);
    const std::filesystem::path archive = folder / "model.pt";
    ASSERT_TRUE(ModelArchive::isWhole(archive));
    std::string bytes;
    {
        std::ifstream in(archive, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }

    // Cut at the places a copy or a full disk stops: short of the end record,
    // inside it, inside the directory, halfway, near the start.
    const std::filesystem::path cut = dir.filePath("cut.pt").toStdString();
    for (const std::size_t dropped : {std::size_t(1), std::size_t(21), std::size_t(60), bytes.size() / 2, bytes.size() - 100}) {
        std::ofstream(cut, std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() - dropped);
        EXPECT_FALSE(ModelArchive::isWhole(cut)) << dropped;
    }
    std::ofstream(cut, std::ios::binary | std::ios::trunc) << "not an archive";
    EXPECT_FALSE(ModelArchive::isWhole(cut));
    EXPECT_FALSE(ModelArchive::isWhole(dir.filePath("missing.pt").toStdString()));
    // The tests' stand-in passes as whole, as the model lists need it to.
    writeStandInModelArchive(cut);
    EXPECT_TRUE(ModelArchive::isWhole(cut));
}
