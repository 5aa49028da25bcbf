#include "Support/ConverterScripts.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QProcess>
#include <QTemporaryFile>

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
    // Tests run side by side, often beside other work: a tool's matrix products
    // share two threads rather than start a thread per core in every test.
    QProcessEnvironment toolEnvironment = environment;
    if (!toolEnvironment.contains(QStringLiteral("OPENBLAS_NUM_THREADS")))
        toolEnvironment.insert(QStringLiteral("OPENBLAS_NUM_THREADS"), QStringLiteral("2"));
    process.setProcessEnvironment(toolEnvironment);
    const auto start = std::chrono::steady_clock::now();
    process.start(program, arguments);
    ToolRun result;
    const bool finished = process.waitForStarted(10'000) && process.waitForFinished(int(limit.count()));
    result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (!finished)
        return result;
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput().toStdString();
    result.err = process.readAllStandardError().toStdString();
    return result;
}

void expectPastedCommandStarts(const std::string &command, const std::string &converter)
{
    SCOPED_TRACE(command);
    TemporaryDirectory elsewhere;
    const ToolRun run = runTool(QStringLiteral("/usr/bin/env"),
                                {QStringLiteral("-i"), QStringLiteral("-C"), pathArgument(elsewhere.path()),
                                 QStringLiteral("/bin/sh"), QStringLiteral("-c"), QString::fromStdString(command)},
                                QProcessEnvironment(), std::chrono::minutes(1));
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_TRUE(run.err.starts_with(converter + ": no ")) << run.err;
    EXPECT_NE(run.err.find("checkpoint file at"), std::string::npos) << run.err;
}

ToolRun runConverter(const char *script, const QStringList &arguments, const QProcessEnvironment &environment,
                     std::chrono::milliseconds limit)
{
    QTemporaryFile peak;
    if (!peak.open())
        return {};
    peak.close();
    ToolRun result = runTool(systemPython,
                             QStringList{pathArgument(sourceDir() / "tests/Support/peak_memory.py"), peak.fileName(),
                                         pathArgument(sourceDir() / "scripts" / script)} + arguments,
                             environment, limit);
    std::int64_t kib = 0;
    if (std::ifstream(peak.fileName().toStdString()) >> kib)
        result.peakResidentKiB = kib;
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

QProcessEnvironment withoutRuntime(const fs::path &folder, QProcessEnvironment environment)
{
    fs::create_directories(folder / "torch");
    std::ofstream(folder / "torch/__init__.py") << "raise ImportError('the runtime is not to be imported here')\n";
    const QString path = environment.value(QStringLiteral("PYTHONPATH"));
    environment.insert(QStringLiteral("PYTHONPATH"), pathArgument(folder) + (path.isEmpty() ? QString() : ":" + path));
    return environment;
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
    {"bzip2-member.pt", "archive/data.pkl is compressed with bzip2; only stored and deflated members are read", nullptr},
    {"zero-strides.pt", "a tensor of size (512, 80, 3) with strides (0, 0, 0) holds more than the 1 values of its storage", nullptr},
    {"tensor-add.pt", "it adds set items to a Tensor, which data never does", nullptr},
    {"version-graph.pt", "a version is made of a list, which data never does", nullptr},
    {"dims-graph.pt", "dims[\"n_mels\"] is [[[[...], [...]], [[...], [...]]], [[[...], [...]], [[...], [...]]]], not a positive whole number",
     nullptr},
    {"deep-key.pt", "its values nest more than 100 deep", nullptr},
    {"tuple-graph-key.pt", "its dictionary keys and set items add up to more than 2000000 values to hash", nullptr},
    {"huge-dims.pt", "dims[\"n_audio_layer\"] is 100000000, more than the 256 that is read", nullptr},
    {"many-steps.pt", "building its content takes more than 500000 steps", nullptr},
    {"many-members.pt", "the archive holds more than 65536 members", nullptr},
};

const std::chrono::milliseconds refusalTime = timeForLiveProgram(std::chrono::seconds(10));
constexpr std::int64_t refusalMemoryKiB = 256 * 1024;

} // namespace

void expectHostileCheckpointsRefused(const fs::path &folder,
                                     const std::function<ToolRun(const fs::path &, std::chrono::milliseconds)> &convert,
                                     const HostileReasons &ownReasons)
{
    const ToolRun made = runSupportScript("hostile_checkpoints.py", {pathArgument(folder)});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // Read with the runtime loaded, as every hostile file is: a checkpoint that
    // is not there is refused before the runtime is imported.
    std::ofstream(folder / "plain-text.pt") << "not a checkpoint\n";
    const ToolRun startUp = convert(folder / "plain-text.pt", refusalTime);
    ASSERT_EQ(startUp.exitCode, 1) << startUp.err;
    ASSERT_GT(startUp.peakResidentKiB, 0) << "the converter's memory is not measured";
    for (const HostileCheckpoint &hostile : hostileCheckpoints) {
        SCOPED_TRACE(hostile.file);
        const auto own = ownReasons.find(hostile.file);
        const std::string reason = own != ownReasons.end() ? own->second : hostile.reason;
        const ToolRun converted = convert(folder / hostile.file, refusalTime);
        EXPECT_EQ(converted.exitCode, 1) << "it ran " << converted.elapsed.count() << " ms";
        EXPECT_NE(converted.err.find(reason), std::string::npos) << converted.err;
        EXPECT_EQ(converted.err.find("Traceback"), std::string::npos) << converted.err;
        EXPECT_GT(converted.peakResidentKiB, 0);
        EXPECT_LE(converted.peakResidentKiB - startUp.peakResidentKiB, refusalMemoryKiB)
            << "peak " << converted.peakResidentKiB << " KiB, start-up " << startUp.peakResidentKiB << " KiB";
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
