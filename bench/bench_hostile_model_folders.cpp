// What refusing a hostile model folder costs: for each folder that once made
// a load or a job run without bound (tests/Support/HostileModelFolders: LSTM
// layers by the billion, feature shapes the engine allocates from, heads
// that divide by zero, weights files 3 GB larger than their model, a 16 MiB
// header of tiny entries), the rise of the resident peak above what the
// process held before, beside the goal of 64 MB, and the time to refuse it:
// by the load (MLModel::load, the full read), and by the cheap check the
// catalogue makes on the main thread (ModelFolder::refusal). A line per case
// and check; "refused" is 0 where the check lets the folder pass (the cheap
// check does not read the header).
#include "Orvane/Core/OrvanePrograms.h"
#include "Platform/ML/MLModel.h"
#include "Platform/ML/ModelFolder.h"
#include "Sonexa/Shared/SonexaPrograms.h"
#include "Support/HostileModelFolders.h"
#include "Support/ProcessMemory.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <functional>


namespace {

constexpr double goalMB = 64;

// `refuse` says whether it refused the folder.
void measure(benchmark::State &state, const std::function<bool()> &refuse)
{
    for (auto _ : state) {
        const double before = ProcessMemory::startPeak();
        const auto start = std::chrono::steady_clock::now();
        const bool refused = refuse();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        state.counters["refuse_ms"] = seconds * 1000;
        state.counters["peak_rise_MB"] = (ProcessMemory::statusKiB("VmHWM") - before) / 1024.0;
        state.counters["goal_MB"] = goalMB;
        state.counters["refused"] = refused ? 1 : 0;
    }
}

} // namespace

int main(int argc, char **argv)
{
    OrvanePrograms::install();
    SonexaPrograms::install();
    const std::filesystem::path root = std::filesystem::path(LUMORA_BENCH_FIXTURE_DIR) / "hostile-model-folders";
    const std::vector<HostileModelFolders::Case> cases = HostileModelFolders::write(root);
    for (const HostileModelFolders::Case &c : cases) {
        const std::filesystem::path folder = c.folder;
        benchmark::RegisterBenchmark(("load/" + c.what).c_str(), [folder](benchmark::State &state) {
            measure(state, [&] {
                try {
                    MLModel::load(folder);
                } catch (const MLModelError &) {
                    return true;
                }
                return false;
            });
        })->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("cheap check/" + c.what).c_str(), [folder](benchmark::State &state) {
            measure(state, [&] { return ModelFolder::refusal(folder).has_value(); });
        })->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
