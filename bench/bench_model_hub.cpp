// The diarization models' road through ModelHub::loadModels: a load from a
// warm cache against the bare model-layer loads of the same two folders
// (target: at most 1.1 times), and the time to fetch a repository of 300
// small files from a local hub (target: within 3 s).
#include "Platform/ML/MLModel.h"
#include "Sonexa/ModelNames.h"
#include "Sonexa/ModelRegistry.h"
#include "Sonexa/Shared/Download/ModelHub.h"
#include "Sonexa/Shared/MLModelConfigurationUtils.h"
#include "Support/LocalHttpServer.h"
#include "Support/MLModelWriter.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const std::string repo = "SonexaLabs/speaker-diarization-coreml";
const std::vector<std::string> models{ModelNames::Diarizer::segmentationFile, ModelNames::Diarizer::embeddingFile};
constexpr int smallFiles = 300;

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string readAll(const fs::path &file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A hub whose repository holds the two models plus 300 small files below the
// embedding model's folder, listed in one page per folder.
struct Hub
{
    LocalHttpServer server;
    std::map<std::string, std::string> files;
    fs::path root = fs::temp_directory_path() / ("lumora-bench-model-hub-" + std::to_string(::getpid()));

    Hub()
    {
        fs::create_directories(root);
        for (const std::string &model : models) {
            MLModelWriter writer;
            writer.define("def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n"
                          "    return {'y': inputs['x'] * 2}\n");
            writer.setDescription(MLModelDescription{{{"x", {"x", MLMultiArrayDataType::float32, {2}}}},
                                                     {{"y", {"y", MLMultiArrayDataType::float32, {2}}}}});
            const fs::path folder = root / "source" / model;
            writer.saveCompiledModel(folder);
            for (const auto &entry : fs::recursive_directory_iterator(folder)) {
                if (entry.is_regular_file())
                    files[model + "/" + entry.path().lexically_relative(folder).generic_string()] =
                        readAll(entry.path());
            }
        }
        for (int i = 0; i < smallFiles; ++i)
            files[models[1] + "/extra/file" + std::to_string(i) + ".bin"] = std::string(512, static_cast<char>(i));

        server.server().Get(".*", [this](const httplib::Request &request, httplib::Response &response) {
            const std::string tree = "/api/models/" + repo + "/tree/main";
            const std::string resolve = "/" + repo + "/resolve/main/";
            if (request.path.starts_with(tree)) {
                std::string folder = request.path.substr(tree.size());
                if (folder.starts_with("/"))
                    folder.erase(0, 1);
                response.set_content(listing(folder).dump(), "application/json");
            } else if (request.path.starts_with(resolve) && files.contains(request.path.substr(resolve.size()))) {
                response.set_header("ETag", "\"bench\"");
                response.set_content(files.at(request.path.substr(resolve.size())), "application/octet-stream");
            } else {
                response.status = 404;
            }
        });
        server.start();
        ::setenv("XDG_DATA_HOME", root.c_str(), 1);
        ModelRegistry::setBaseURL(server.baseURL());
    }
    ~Hub() { fs::remove_all(root); }

    nlohmann::json listing(const std::string &folder) const
    {
        nlohmann::json entries = nlohmann::json::array();
        std::set<std::string> folders;
        const std::string prefix = folder.empty() ? "" : folder + "/";
        for (const auto &[path, content] : files) {
            if (!path.starts_with(prefix))
                continue;
            const std::string rest = path.substr(prefix.size());
            const std::size_t slash = rest.find('/');
            if (slash == std::string::npos)
                entries.push_back({{"type", "file"}, {"path", path}, {"size", content.size()}});
            else if (folders.insert(rest.substr(0, slash)).second)
                entries.push_back({{"type", "directory"}, {"path", prefix + rest.substr(0, slash)}});
        }
        return entries;
    }

    fs::path modelsRoot() const { return MLModelConfigurationUtils::defaultModelsDirectory(); }
};

struct Results
{
    double cachedLoad = 1e9;
    double bareLoads = 1e9;
    double fetch = 1e9;
} results;

void BM_CachedLoadVersusBareLoads(benchmark::State &state)
{
    Hub hub;
    ModelHub::loadModels(Repo::Case::diarizer, models, hub.modelsRoot(), MLComputeUnits::all);
    const fs::path folder = hub.modelsRoot() / "speaker-diarization";
    for (auto _ : state) {
        for (int round = 0; round < 5; ++round) {
            auto start = std::chrono::steady_clock::now();
            for (const std::string &model : models)
                benchmark::DoNotOptimize(
                    MLModel::load(folder / model, MLModelConfigurationUtils::defaultConfiguration(MLComputeUnits::all)));
            results.bareLoads = std::min(results.bareLoads, secondsSince(start));
            start = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(
                ModelHub::loadModels(Repo::Case::diarizer, models, hub.modelsRoot(), MLComputeUnits::all));
            results.cachedLoad = std::min(results.cachedLoad, secondsSince(start));
        }
        state.SetIterationTime(results.cachedLoad);
    }
    state.counters["ratio"] = results.cachedLoad / results.bareLoads;
}
BENCHMARK(BM_CachedLoadVersusBareLoads)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FetchThreeHundredSmallFiles(benchmark::State &state)
{
    Hub hub;
    for (auto _ : state) {
        fs::remove_all(hub.modelsRoot());
        const auto start = std::chrono::steady_clock::now();
        ModelHub::download(Repo::Case::diarizer, hub.modelsRoot());
        results.fetch = std::min(results.fetch, secondsSince(start));
        state.SetIterationTime(results.fetch);
    }
}
BENCHMARK(BM_FetchThreeHundredSmallFiles)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (results.cachedLoad < 1e9)
        std::printf("cached loadModels: %.2f ms, bare loads: %.2f ms, ratio %.2f (target <= 1.10)\n",
                    results.cachedLoad * 1e3, results.bareLoads * 1e3, results.cachedLoad / results.bareLoads);
    if (results.fetch < 1e9)
        std::printf("fetching %d small files: %.2f s (target <= 3 s)\n", smallFiles + 4, results.fetch);
    return 0;
}
