// What a speech model far larger than the machine costs before it is refused:
// a model at the programs' stated bounds (a decoder of width 2560, 64 layers,
// 40 heads and a vocabulary of 103,732 words, 24.5 GB of float32 tensors; 38
// GB with its encoder), written with sparse weights files so that it takes a
// few kilobytes of disk. Three ways in are measured: the whole model's check,
// the engine's load and the catalogue's scan. Each must refuse the model with
// both figures, within 1 s, with the resident peak at most 64 MB above what
// the process held before. The same cases run again in a child process inside
// a memory group of 3 GB, when this process may make one (as root, with the
// cgroup file system writable); the child's lines are printed first.
#include "OCR/ModelManager.h"
#include "Orvane/Core/Orvane.h"
#include "Orvane/Core/OrvanePrograms.h"
#include "Orvane/Core/SpeechModelSet.h"
#include "Platform/Core/MemoryBudget.h"
#include "Platform/Core/UserDefaults.h"
#include "Support/OrvaneFixture/OrvaneFixture.h"
#include "Support/ProcessMemory.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace fs = std::filesystem;

namespace {

constexpr double goalMB = 64;
constexpr double goalSeconds = 1;
constexpr std::uint64_t groupLimit = 3ull << 30;
constexpr const char *modelId = "openai_whisper-large-v3";
constexpr const char *insideGroupFlag = "--inside-memory-group";

fs::path benchRoot()
{
    return fs::temp_directory_path() / "lumora-bench-model-weighing";
}

// The data root whose models folder holds the largest model the statements allow.
fs::path writeLargestModel()
{
    const fs::path data = benchRoot() / "data";
    const fs::path model = ModelManager::modelsDirectory(data) / modelId;
    if (fs::exists(model / "config.json"))
        return data;
    fs::remove_all(benchRoot());
    // A small model of the programs gives the tokenizer files, which the script widens.
    const fs::path small = benchRoot() / "small";
    OrvaneFixtureSize size = OrvaneFixtureSize::programTiny();
    size.vocabularySize = 51865;
    OrvaneFixture::writeProgramSpeechModelFolder(small, size, {50257}, FixtureTokenizerSize::realWidth);
    const std::string command = std::string("/usr/bin/python3 ") + LUMORA_SOURCE_DIR +
                                "/bench/support/sparse_speech_model.py " + LUMORA_SOURCE_DIR + "/src/Orvane/Programs " +
                                small.string() + " " + model.string() +
                                " width=2560 layers=64 heads=40 vocabulary=103732 mels=128 encoder_layers=32"
                                " tasks=2 languages=100 positions=3 first_language=50259 >/dev/null";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("could not write the sparse model: " + command);
    return data;
}

struct Outcome
{
    bool refused = false;
    std::string reason;
};

Outcome checkWholeModel(const fs::path &data)
{
    const std::optional<ModelSet::Refusal> refusal =
        SpeechModelSet::refusal(ModelManager::modelsDirectory(data) / modelId, MemoryBudget::current());
    return {refusal.has_value(), refusal ? refusal->reason : std::string()};
}

Outcome loadInTheEngine(const fs::path &data)
{
    OrvaneConfig config;
    config.modelFolder = ModelFolder::open(ModelManager::modelsDirectory(data) / modelId);
    config.download = false;
    try {
        Orvane::create(config);
    } catch (const std::exception &error) {
        return {true, error.what()};
    }
    return {};
}

Outcome scanTheCatalogue(const fs::path &data)
{
    UserDefaults defaults((benchRoot() / "defaults.ini").string());
    ModelManager catalogue(data, defaults);
    QEventLoop loop;
    QObject::connect(&catalogue, &ModelManager::scanFinished, &loop, &QEventLoop::quit);
    QTimer::singleShot(30'000, &loop, &QEventLoop::quit);
    if (!catalogue.hasScanned())
        loop.exec();
    const std::optional<std::string> problem = catalogue.folderProblem(modelId);
    return {!catalogue.isModelDownloaded(modelId), problem.value_or(std::string())};
}

void BM_Refuse(benchmark::State &state, Outcome (*way)(const fs::path &))
{
    const fs::path data = writeLargestModel();
    OrvanePrograms::install();
    for (auto _ : state) {
        const double before = ProcessMemory::startPeak();
        const auto start = std::chrono::steady_clock::now();
        const Outcome outcome = way(data);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["peak_rise_MB"] = (ProcessMemory::statusKiB("VmHWM") - before) / 1024.0;
        state.counters["goal_MB"] = goalMB;
        state.counters["seconds"] = seconds;
        state.counters["goal_s"] = goalSeconds;
        state.counters["refused"] = outcome.refused ? 1 : 0;
        state.SetLabel(outcome.reason);
    }
}

// The memory group of this process's own that a child can be put in; none
// when groups cannot be made here.
std::optional<fs::path> makeMemoryGroup()
{
    std::ifstream groups("/proc/self/cgroup");
    std::string line;
    while (std::getline(groups, line)) {
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const fs::path own = fs::path(line.substr(second + 1)).relative_path();
        fs::path mount;
        std::string limitFile;
        if (controllers == "memory" || controllers.find("memory,") == 0 || controllers.find(",memory") != std::string::npos) {
            mount = "/sys/fs/cgroup/memory";
            limitFile = "memory.limit_in_bytes";
        } else if (line.starts_with("0::") && fs::exists("/sys/fs/cgroup/cgroup.controllers")) {
            mount = "/sys/fs/cgroup";
            limitFile = "memory.max";
        } else {
            continue;
        }
        const fs::path parent = fs::is_directory(mount / own) ? mount / own : mount;
        const fs::path group = parent / ("lumora-bench-" + std::to_string(::getpid()));
        std::error_code error;
        fs::create_directory(group, error);
        if (error)
            continue;
        std::ofstream(group / limitFile) << groupLimit;
        if (fs::exists(group / limitFile))
            return group;
        fs::remove(group, error);
    }
    return std::nullopt;
}

// Runs this bench again inside a fresh 3 GB memory group and waits for it.
void runInsideAMemoryGroup(char *program)
{
    const std::optional<fs::path> group = makeMemoryGroup();
    if (!group) {
        std::cout << "(no memory group could be made here: the cases run outside one only)\n";
        return;
    }
    std::cout << "Inside a memory group of 3 GiB (" << group->string() << "):\n" << std::flush;
    const std::string procs = (*group / "cgroup.procs").string();
    char flag[] = "--inside-memory-group";
    std::vector<char *> arguments{program, flag, const_cast<char *>(procs.c_str()), nullptr};
    pid_t child = 0;
    if (::posix_spawn(&child, program, nullptr, nullptr, arguments.data(), environ) == 0) {
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            std::cout << "(the run inside the group ended abnormally: status " << status << ")\n";
    }
    std::error_code error;
    fs::remove(*group, error);
    std::cout << "Outside a memory group:\n" << std::flush;
}

} // namespace

int main(int argc, char **argv)
{
    // The child joins its group before it takes any memory of note.
    const bool inside = argc >= 3 && std::string(argv[1]) == insideGroupFlag;
    if (inside) {
        std::ofstream(argv[2]) << ::getpid();
        argc = 1;
    } else {
        runInsideAMemoryGroup(argv[0]);
    }
    QCoreApplication application(argc, argv);
    const MemoryBudget budget = MemoryBudget::current();
    std::cout << "This process " << budget.canGiveText() << "\n" << std::flush;
    const std::pair<const char *, Outcome (*)(const fs::path &)> ways[] = {
        {"the whole model's check", checkWholeModel},
        {"the engine's load", loadInTheEngine},
        {"the catalogue's scan", scanTheCatalogue},
    };
    for (const auto &[what, way] : ways) {
        benchmark::RegisterBenchmark((std::string(inside ? "in 3 GiB group/" : "") + what).c_str(),
                                     [way = way](benchmark::State &state) { BM_Refuse(state, way); })
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
