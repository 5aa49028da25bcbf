// What files planted in a models folder cost the running program: for each
// case that once blocked or flooded the interface thread (a FIFO or 40 MB of
// nested brackets as a speech model's config.json, a link to /dev/zero, 5,000
// folders beside the catalogue's models, the models folder a loop of links)
// the speech catalogue scans the folder as the program does, and the bench
// prints the rise of the resident peak above what the process held before
// (goal: at most 64 MB) and the longest the interface thread went without
// running its event loop while the scans ran (goal: under 100 ms), measured
// by a 2 ms timer on that thread. The tokenizer's reader is measured the same
// way over the files a job reads from a model's tokenizer folder.
#include "OCR/ModelManager.h"
#include "Orvane/Utilities/ModelHubClient.h"
#include "Platform/Core/UserDefaults.h"
#include "Support/ProcessMemory.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>


namespace fs = std::filesystem;

namespace {

constexpr double goalMB = 64;
constexpr double stallGoalMs = 100;
constexpr int scansPerRun = 3;

void writeBytes(const fs::path &file, std::size_t count, char byte)
{
    std::ofstream out(file, std::ios::binary);
    const std::string piece(1u << 20, byte);
    for (std::size_t written = 0; written < count; written += piece.size())
        out.write(piece.data(), std::streamsize(std::min(piece.size(), count - written)));
}

fs::path catalogueModel(const fs::path &models)
{
    const fs::path folder = models / "openai_whisper-base.en";
    fs::create_directories(folder);
    return folder;
}

struct Case
{
    std::string what;
    std::function<void(const fs::path &models)> plant;
};

const std::vector<Case> &cases()
{
    static const std::vector<Case> all{
        {"empty models folder", [](const fs::path &models) { fs::create_directories(models); }},
        {"config.json a FIFO", [](const fs::path &models) { ::mkfifo((catalogueModel(models) / "config.json").c_str(), 0600); }},
        {"config.json 40 MB of brackets", [](const fs::path &models) { writeBytes(catalogueModel(models) / "config.json", 40u << 20, '['); }},
        {"config.json a link to /dev/zero", [](const fs::path &models) { fs::create_symlink("/dev/zero", catalogueModel(models) / "config.json"); }},
        {"5,000 folders", [](const fs::path &models) {
             catalogueModel(models);
             for (int i = 0; i < 5000; ++i)
                 fs::create_directory(models / ("planted-" + std::to_string(i)));
         }},
        {"models folder a loop of links", [](const fs::path &models) {
             fs::create_directories(models.parent_path());
             fs::create_symlink(models.parent_path() / "Loop", models);
             fs::create_symlink(models, models.parent_path() / "Loop");
         }},
    };
    return all;
}

// The catalogue made on the data root and asked to scan again, as the queue
// does while a job waits; returns the longest gap between the main thread's
// timer ticks, in milliseconds.
double scanAndWatchStalls(const fs::path &dataRoot, UserDefaults &defaults)
{
    double longest = 0;
    QElapsedTimer since;
    QTimer tick;
    tick.setInterval(2);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        longest = std::max(longest, double(since.nsecsElapsed()) / 1e6);
        since.restart();
    });
    since.start();
    tick.start();
    {
        ModelManager catalogue(dataRoot, defaults);
        for (int scan = 0; scan < scansPerRun; ++scan) {
            QEventLoop loop;
            QObject::connect(&catalogue, &ModelManager::scanFinished, &loop, &QEventLoop::quit);
            QTimer::singleShot(30'000, &loop, &QEventLoop::quit);
            if (scan > 0)
                catalogue.rescan();
            loop.exec();
        }
    }
    longest = std::max(longest, double(since.nsecsElapsed()) / 1e6);
    return longest;
}

void BM_CatalogueScan(benchmark::State &state, const Case &planted)
{
    const fs::path root = fs::temp_directory_path() / "lumora-bench-planted";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(root);
        fs::create_directories(root);
        planted.plant(ModelManager::modelsDirectory(root / "data"));
        UserDefaults defaults((root / "defaults.ini").string());
        state.ResumeTiming();
        const double before = ProcessMemory::startPeak();
        const double stall = scanAndWatchStalls(root / "data", defaults);
        state.counters["peak_rise_MB"] = (ProcessMemory::statusKiB("VmHWM") - before) / 1024.0;
        state.counters["goal_MB"] = goalMB;
        state.counters["longest_stall_ms"] = stall;
        state.counters["stall_goal_ms"] = stallGoalMs;
    }
    fs::remove_all(root);
}

void BM_TokenizerRead(benchmark::State &state, const std::function<void(const fs::path &folder)> &plant)
{
    const fs::path folder = fs::temp_directory_path() / "lumora-bench-planted-tokenizer";
    fs::remove_all(folder);
    fs::create_directories(folder);
    plant(folder);
    const ModelHubClient client{ModelHubClient::Options{}};
    for (auto _ : state) {
        const double before = ProcessMemory::startPeak();
        bool refused = false;
        try {
            client.readTokenizerData(folder);
        } catch (const std::exception &) {
            refused = true;
        }
        state.counters["peak_rise_MB"] = (ProcessMemory::statusKiB("VmHWM") - before) / 1024.0;
        state.counters["goal_MB"] = goalMB;
        state.counters["refused"] = refused ? 1 : 0;
    }
    fs::remove_all(folder);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    for (const Case &planted : cases()) {
        benchmark::RegisterBenchmark(("catalogue scan/" + planted.what).c_str(),
                                     [&planted](benchmark::State &state) { BM_CatalogueScan(state, planted); })
            ->Iterations(2)
            ->Unit(benchmark::kMillisecond);
    }
    const std::pair<const char *, std::function<void(const fs::path &)>> tokenizers[] = {
        {"tokenizer.json a FIFO", [](const fs::path &folder) { ::mkfifo((folder / "tokenizer.json").c_str(), 0600); }},
        {"tokenizer.json a link to /dev/zero", [](const fs::path &folder) { fs::create_symlink("/dev/zero", folder / "tokenizer.json"); }},
        {"tokenizer.json 40 MB of brackets", [](const fs::path &folder) { writeBytes(folder / "tokenizer.json", 40u << 20, '['); }},
        {"tokenizer.json 15 MB of brackets", [](const fs::path &folder) { writeBytes(folder / "tokenizer.json", 15u << 20, '['); }},
    };
    for (const auto &[what, plant] : tokenizers) {
        benchmark::RegisterBenchmark((std::string("tokenizer read/") + what).c_str(),
                                     [plant = plant](benchmark::State &state) { BM_TokenizerRead(state, plant); })
            ->Iterations(3)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
