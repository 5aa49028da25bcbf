#include "Support/ConverterScripts.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QProcess>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

namespace fs = std::filesystem;

fs::path sourceDir()
{
    const char *dir = std::getenv("LUMORA_TEST_SOURCE_DIR");
    return dir && *dir ? fs::path(dir) : fs::path(LUMORA_SOURCE_DIR);
}

QString pathArgument(const fs::path &path)
{
    return QString::fromStdString(path.string());
}

ToolRun runTool(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment,
                std::chrono::milliseconds limit)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    ToolRun result;
    if (!process.waitForStarted(10'000) || !process.waitForFinished(int(limit.count())))
        return result;
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput().toStdString();
    result.err = process.readAllStandardError().toStdString();
    return result;
}

ToolRun runSupportScript(const char *script, const QStringList &arguments, std::chrono::milliseconds limit)
{
    return runTool(systemPython, QStringList{pathArgument(sourceDir() / "tests/Support" / script)} + arguments,
                   QProcessEnvironment::systemEnvironment(), limit);
}

bool pythonImports(const char *modules)
{
    return runTool(systemPython, {"-c", QStringLiteral("import %1").arg(QString::fromUtf8(modules))}).exitCode == 0;
}

namespace {

struct HostileCheckpoint
{
    const char *file;
    const char *reason;
    const char *marker; // what the file's code creates when it runs; nullptr for a file without code
};

const HostileCheckpoint hostileCheckpoints[] = {
    {"torchscript.pt", "it is a saved TorchScript program, not a checkpoint of weights; it is not loaded", "ran-torchscript"},
    {"legacy-exec.pt", "it names builtins.exec, which is not data", "ran-legacy-exec"},
    {"zip-system.pt", "it names posix.system, which is not data", "ran-zip-system"},
    {"zip-bomb.pt", "archive/data/0 would unpack to 67108864 bytes, more than the", nullptr},
    {"past-storage.pt", "a tensor of size (1000,) with strides (1,) from offset 0 reaches past the end of its storage of 4 values",
     nullptr},
};

} // namespace

void expectHostileCheckpointsRefused(const fs::path &folder, const std::function<ToolRun(const fs::path &)> &convert)
{
    const ToolRun made = runSupportScript("hostile_checkpoints.py", {pathArgument(folder)});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    for (const HostileCheckpoint &hostile : hostileCheckpoints) {
        SCOPED_TRACE(hostile.file);
        const ToolRun converted = convert(folder / hostile.file);
        EXPECT_EQ(converted.exitCode, 1);
        EXPECT_NE(converted.err.find(hostile.reason), std::string::npos) << converted.err;
        EXPECT_EQ(converted.err.find("Traceback"), std::string::npos) << converted.err;
        for (const HostileCheckpoint &any : hostileCheckpoints) {
            if (any.marker) {
                EXPECT_FALSE(fs::exists(folder / any.marker)) << any.marker;
            }
        }
    }
    const QString ordinaryLoad = "import sys, torch\ntorch.load(sys.argv[1], weights_only=False)\n";
    for (const HostileCheckpoint &hostile : hostileCheckpoints) {
        if (!hostile.marker)
            continue;
        SCOPED_TRACE(hostile.file);
        runTool(systemPython, {"-W", "ignore", "-c", ordinaryLoad, pathArgument(folder / hostile.file)});
        EXPECT_TRUE(fs::exists(folder / hostile.marker)) << "the file's code should run when it is loaded the ordinary way";
    }
}

void writeHostileModelArchive(const std::filesystem::path &archive, const std::filesystem::path &target)
{
    const std::filesystem::path probe = archive.parent_path() / "hostile-probe.txt";
    const std::string untouched(32, '.');
    std::filesystem::create_directories(archive.parent_path());
    std::ofstream(probe, std::ios::binary | std::ios::trunc) << untouched;
    const ToolRun aimedAtProbe = runSupportScript("hostile_model.py", {"write", pathArgument(archive), pathArgument(probe)});
    ASSERT_EQ(aimedAtProbe.exitCode, 0) << aimedAtProbe.err;
    const ToolRun loaded = runSupportScript("hostile_model.py", {"load", pathArgument(archive)});
    ASSERT_EQ(loaded.exitCode, 0) << loaded.err;
    std::ifstream written(probe, std::ios::binary);
    const std::string after(std::istreambuf_iterator<char>(written), {});
    ASSERT_EQ(after.substr(0, 16), std::string(16, 'A')) << "the archive's code did not run when loaded";
    std::filesystem::remove(probe);
    const ToolRun aimed = runSupportScript("hostile_model.py", {"write", pathArgument(archive), pathArgument(target)});
    ASSERT_EQ(aimed.exitCode, 0) << aimed.err;
}

std::string fileContents(const fs::path &file)
{
    std::ifstream stream(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), {});
}

void expectModelFolder(const fs::path &folder, const std::string &program)
{
    SCOPED_TRACE(folder.filename().string());
    std::vector<std::string> files;
    for (const auto &entry : fs::directory_iterator(folder))
        files.push_back(entry.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"coremldata.bin", "description.json", "weights.safetensors"}));
    EXPECT_EQ(fileContents(folder / "coremldata.bin"), "data");
    const nlohmann::json description = nlohmann::json::parse(fileContents(folder / "description.json"), nullptr, false);
    ASSERT_TRUE(description.is_object());
    EXPECT_EQ(description.value("program", ""), program);
}
