// Fetching a 1 GiB model file from a local hub with FileDownloader::ensure,
// against a bare libcurl transfer of the same file into a file: both
// throughputs, their ratio (target at least 0.9) and how much resident memory
// grows while ensure runs (target at most 64 MB).
#include "Platform/Url.h"
#include "Sonexa/ModelRegistry.h"
#include "Sonexa/Shared/Download/FileDownloader.h"
#include "Sonexa/Shared/SystemInfo.h"
#include "Support/LocalHttpServer.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

constexpr std::size_t fileSize = std::size_t(1) << 30;
const std::string repo = "SonexaLabs/speaker-diarization-coreml";
const std::string path = "wespeaker_v2.mlmodelc/weights/weight.bin";

// Serves the file from one repeating 1 MiB pattern, never holding it whole.
struct Hub
{
    LocalHttpServer server;
    std::string pattern = std::string(std::size_t(1) << 20, '\0');
    std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("lumora-bench-hub-" + std::to_string(::getpid()));

    Hub()
    {
        for (std::size_t i = 0; i < pattern.size(); ++i)
            pattern[i] = static_cast<char>((i * 31) % 251);
        server.server().Get(".*", [this](const httplib::Request &, httplib::Response &response) {
            response.set_header("ETag", "\"bench\"");
            response.set_content_provider(fileSize, "application/octet-stream",
                                          [this](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
                const std::size_t at = offset % pattern.size();
                const std::size_t chunk = std::min(length, pattern.size() - at);
                return sink.write(pattern.data() + at, chunk);
            });
        });
        server.start();
        std::filesystem::create_directories(root);
        ::setenv("XDG_DATA_HOME", root.c_str(), 1);
        ModelRegistry::setBaseURL(server.baseURL());
    }
    ~Hub() { std::filesystem::remove_all(root); }

    std::string fileURL() const { return ModelRegistry::resolveModel(repo, Url::encodePath(path)); }
};

Hub &hub()
{
    static Hub instance;
    return instance;
}

double ensureSeconds = 0;
double bareSeconds = 0;
std::uint64_t residentGrowth = 0;

// Starts the peak resident figure afresh at the current size.
void resetPeakResidentMemory()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

void BM_EnsureOneGiB(benchmark::State &state)
{
    const std::filesystem::path destination = hub().root / "Sonexa" / "Models" / "speaker-diarization" / path;
    for (auto _ : state) {
        std::filesystem::remove(destination);
        resetPeakResidentMemory();
        const auto before = SystemInfo::currentResidentMemoryBytes().value_or(0);
        const auto start = std::chrono::steady_clock::now();
        FileDownloader::EnsureOptions options;
        options.blockedPaths = FileDownloader::BlockedPaths::recover;
        FileDownloader::ensure({path, static_cast<std::int64_t>(fileSize)}, repo, destination, options);
        ensureSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const auto peak = SystemInfo::peakResidentMemoryBytes().value_or(before);
        residentGrowth = peak > before ? peak - before : 0;
        state.SetIterationTime(ensureSeconds);
    }
    std::filesystem::remove(destination);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fileSize));
}
BENCHMARK(BM_EnsureOneGiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

size_t writeToFile(char *data, size_t size, size_t count, void *file)
{
    return std::fwrite(data, size, count, static_cast<FILE *>(file));
}

void BM_BareCurlOneGiB(benchmark::State &state)
{
    const std::filesystem::path target = hub().root / "bare.bin";
    for (auto _ : state) {
        std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(target.c_str(), "wb"), std::fclose);
        std::unique_ptr<CURL, void (*)(CURL *)> curl(curl_easy_init(), curl_easy_cleanup);
        curl_easy_setopt(curl.get(), CURLOPT_URL, hub().fileURL().c_str());
        curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, writeToFile);
        curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, file.get());
        const auto start = std::chrono::steady_clock::now();
        const CURLcode result = curl_easy_perform(curl.get());
        file.reset();
        bareSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (result != CURLE_OK)
            state.SkipWithError(curl_easy_strerror(result));
        state.SetIterationTime(bareSeconds);
    }
    std::filesystem::remove(target);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fileSize));
}
BENCHMARK(BM_BareCurlOneGiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (ensureSeconds > 0 && bareSeconds > 0) {
        const double mib = static_cast<double>(fileSize) / (1 << 20);
        const double ensureRate = mib / ensureSeconds;
        const double bareRate = mib / bareSeconds;
        std::printf("ensure: %.0f MiB/s, bare libcurl: %.0f MiB/s, ratio %.2f (target >= 0.90)\n", ensureRate,
                    bareRate, ensureRate / bareRate);
        std::printf("resident memory growth during ensure: %.1f MB (target <= 64 MB)\n",
                    static_cast<double>(residentGrowth) / 1e6);
    }
    return 0;
}
