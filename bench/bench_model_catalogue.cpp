// Downloading a 200-MB speech model through the catalogue (download below the
// models folder, then the move into place) beside the bare hub download of
// the same files. Target: a ratio of at most 1.05, so the move is a rename.
#include "OCR/ModelManager.h"
#include "Orvane/Utilities/ModelHubClient.h"
#include "Platform/Core/UserDefaults.h"
#include "Support/FakeHub.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kModelBytes = 200u << 20;

void serveModel(FakeHub &server)
{
    std::string weights(kModelBytes, '\0');
    std::mt19937_64 engine(7);
    for (std::size_t i = 0; i + 8 <= weights.size(); i += 8) {
        const std::uint64_t value = engine();
        std::memcpy(weights.data() + i, &value, 8);
    }
    const std::string repo = ModelManager::modelRepo;
    server.addFile(repo, "openai_whisper-base.en/config.json", FakeHub::File{"{}"});
    server.addFile(repo, "openai_whisper-base.en/TextDecoder.mlmodelc/weights.safetensors", FakeHub::File{std::move(weights)});
}

double seconds(std::chrono::steady_clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

void BM_CatalogueDownloadAgainstBareHub(benchmark::State &state)
{
    int argc = 1;
    char name[] = "bench";
    char *argv[] = {name};
    QCoreApplication application(argc, argv);
    FakeHub server;
    serveModel(server);
    qputenv("REGISTRY_URL", server.baseURL().c_str());
    const fs::path root = fs::temp_directory_path() / "lumora-bench-catalogue";

    double catalogue = 0, bare = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(root);
        fs::create_directories(root);
        UserDefaults defaults((root / "defaults.ini").string());
        ModelManager manager(root / "data", defaults);
        state.ResumeTiming();

        bool done = false;
        bool failed = false;
        auto start = std::chrono::steady_clock::now();
        manager.downloadModel("openai_whisper-base.en", [&](std::optional<TranscriptionEngineError> error) {
            failed = error.has_value();
            done = true;
        });
        while (!done)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        catalogue += seconds(std::chrono::steady_clock::now() - start);
        if (failed || !fs::exists(manager.modelsDirectory() / "openai_whisper-base.en/TextDecoder.mlmodelc/weights.safetensors"))
            state.SkipWithError("the catalogue download failed");

        ModelHubClient::Options options;
        options.downloadBase = root / "bare";
        const ModelHubClient client(options);
        start = std::chrono::steady_clock::now();
        client.snapshot(ModelManager::modelRepo, {"*openai_whisper-base.en/*"});
        bare += seconds(std::chrono::steady_clock::now() - start);
    }
    fs::remove_all(root);
    state.counters["catalogue_s"] = catalogue / double(state.iterations());
    state.counters["bare_hub_s"] = bare / double(state.iterations());
    state.counters["ratio"] = catalogue / bare;
}
BENCHMARK(BM_CatalogueDownloadAgainstBareHub)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
