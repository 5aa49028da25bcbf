#include "Platform/Core/FileIO.h"
#include "Platform/ML/MLModelError.h"
#include "Platform/ML/ModelFolder.h"

#include "Support/MLModelWriter.h"
#include "Support/SmallFileSystem.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>

namespace fs = std::filesystem;

namespace {

MLModelWriter scaleWriter()
{
    MLModelWriter writer;
    writer.define("def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n"
                  "    return {'y': inputs['x'] * self.weights[0]}\n");
    writer.addBuffer("weights", MLMultiArray({1}, MLMultiArrayDataType::float32));
    writer.setDescription(MLModelDescription::fromJSON(nlohmann::json::parse(
        R"({"inputs": [{"name": "x", "dataType": "float32", "shape": [1]}],
            "outputs": [{"name": "y", "dataType": "float32", "shape": [1]}]})")));
    return writer;
}

std::string writeFailure(const MLModelWriter &writer, const fs::path &folder)
{
    try {
        writer.saveCompiledModel(folder);
    } catch (const MLModelError &failure) {
        return failure.what();
    }
    return "written";
}

} // namespace

// Every step of writing a model folder is checked: a folder that cannot be
// made, a file that cannot be created or written whole, and a model whose
// tensors share a name each fail the write, saying which. A link where a
// file goes is replaced, never written through.
TEST(ModelFolderWriteTest, AWriteThatDoesNotCompleteFails)
{
    TemporaryDirectory root;
    const fs::path fullDisk = root.path() / "weights onto a full disk";
    SmallFileSystem disk(fullDisk.string());
    const fs::path linked = root.path() / "a link where the weights go";
    struct Case
    {
        const char *what;
        std::function<void(const fs::path &)> prepare;
        bool twoTensorsOfOneName;
        std::string expected;
    };
    const auto blockWith = [](const std::string &name) {
        return [name](const fs::path &folder) { fs::create_directories(folder / name / "inside"); };
    };
    const Case cases[] = {
        {"a file where the folder goes", [](const fs::path &folder) { FileIO::writeFile(folder, bytesOf("a file")); }, false,
         "cannot be made a folder"},
        {"a folder where the weights go", blockWith(ModelFolder::weightsName), false,
         std::string(ModelFolder::weightsName) + " cannot be created"},
        {"a folder where the marker goes", blockWith(ModelFolder::markerName), false,
         std::string(ModelFolder::markerName) + " cannot be created"},
        {"weights onto a full disk",
         [&](const fs::path &folder) {
             fs::create_directories(folder);
             disk.fill();
         },
         false, std::string(ModelFolder::weightsName) + " could not be written whole"},
        {"a link where the weights go",
         [](const fs::path &folder) {
             fs::create_directories(folder);
             FileIO::writeFile(folder.parent_path() / "outside", bytesOf("kept"));
             fs::create_symlink(folder.parent_path() / "outside", folder / ModelFolder::weightsName);
         },
         false, "written"},
        {"two tensors of one name", [](const fs::path &) {}, true, "the model holds two tensors of that name"},
        {"nothing in the way", [](const fs::path &) {}, false, "written"},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.what);
        const fs::path folder = root.path() / test.what / "Scale.mlmodelc";
        if (root.path() / test.what == fullDisk && !disk.isMounted())
            continue; // a small disk of its own needs root to mount
        fs::create_directories(folder.parent_path());
        test.prepare(folder);
        MLModelWriter writer = scaleWriter();
        if (test.twoTensorsOfOneName)
            writer.addBuffer("weights", MLMultiArray({1}, MLMultiArrayDataType::float32));
        const std::string failure = writeFailure(writer, folder);
        EXPECT_NE(failure.find(test.expected), std::string::npos) << failure;
        if (test.expected == "written") {
            EXPECT_TRUE(ModelFolder::isWhole(folder));
        }
    }
    EXPECT_EQ(stringOf(FileIO::readFile(linked / "outside", UINT64_MAX)), "kept");
    EXPECT_FALSE(fs::is_symlink(linked / "Scale.mlmodelc" / ModelFolder::weightsName));
}
