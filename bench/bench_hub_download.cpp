// Fetching a 1 GiB model file from a local hub with FileDownloader::ensure,
// against a bare libcurl transfer of the same file into a file: both
// throughputs, their ratio (target at least 0.9) and how much resident memory
// grows while ensure runs (target at most 64 MB). The two alternate over a few
// rounds and the best round of each counts, since the other processes of the
// machine make single rounds noisy. The files go to /dev/shm when it has room,
// so that the disk's write-back, which one transfer leaves to the next, does
// not decide the comparison.
#include "Platform/Services/Url.h"
#include "Sonexa/ModelRegistry.h"
#include "Sonexa/Shared/Download/FileDownloader.h"
#include "Sonexa/Shared/SystemInfo.h"
#include "Support/LocalHttpServer.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

constexpr std::size_t fileSize = std::size_t(1) << 30;
constexpr int rounds = 3;
const std::string repo = "SonexaLabs/speaker-diarization-coreml";
const std::string path = "wespeaker_v2.mlmodelc/weights/weight.bin";

std::filesystem::path scratchFolder()
{
    std::error_code error;
    const auto space = std::filesystem::space("/dev/shm", error);
    if (!error && space.available > 3 * fileSize)
        return "/dev/shm";
    return std::filesystem::temp_directory_path();
}

// Serves the file from one repeating 1 MiB pattern, never holding it whole.
struct Hub
{
    LocalHttpServer server;
    std::string pattern = std::string(std::size_t(1) << 20, '\0');
    std::filesystem::path root = scratchFolder() / ("lumora-bench-hub-" + std::to_string(::getpid()));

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

// Starts the peak resident figure afresh at the current size.
void resetPeakResidentMemory()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One ensure of the whole file into the cache; its time and the growth of resident memory.
std::pair<double, std::uint64_t> ensureOnce(const Hub &hub)
{
    const std::filesystem::path destination = hub.root / "Sonexa" / "Models" / "speaker-diarization" / path;
    std::filesystem::remove(destination);
    resetPeakResidentMemory();
    const auto before = SystemInfo::currentResidentMemoryBytes().value_or(0);
    const auto start = std::chrono::steady_clock::now();
    FileDownloader::EnsureOptions options;
    options.blockedPaths = FileDownloader::BlockedPaths::recover;
    FileDownloader::ensure({path, static_cast<std::int64_t>(fileSize)}, repo, destination, options);
    const double seconds = secondsSince(start);
    const auto peak = SystemInfo::peakResidentMemoryBytes().value_or(before);
    std::filesystem::remove(destination);
    return {seconds, peak > before ? peak - before : 0};
}

size_t writeToFile(char *data, size_t size, size_t count, void *file)
{
    return std::fwrite(data, size, count, static_cast<FILE *>(file));
}

// The same file with libcurl's defaults into a plain file.
double bareCurlOnce(const Hub &hub)
{
    const std::filesystem::path target = hub.root / "bare.bin";
    std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(target.c_str(), "wb"), std::fclose);
    std::unique_ptr<CURL, void (*)(CURL *)> curl(curl_easy_init(), curl_easy_cleanup);
    curl_easy_setopt(curl.get(), CURLOPT_URL, hub.fileURL().c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, writeToFile);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, file.get());
    const auto start = std::chrono::steady_clock::now();
    const CURLcode result = curl_easy_perform(curl.get());
    file.reset();
    const double seconds = secondsSince(start);
    std::filesystem::remove(target);
    return result == CURLE_OK ? seconds : -1;
}

struct Results
{
    double ensureSeconds = 1e9;
    double bareSeconds = 1e9;
    std::uint64_t residentGrowth = 0;
} results;

void BM_EnsureVersusBareCurlOneGiB(benchmark::State &state)
{
    Hub hub;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            const double bare = bareCurlOnce(hub);
            if (bare < 0) {
                state.SkipWithError("the bare transfer failed");
                return;
            }
            results.bareSeconds = std::min(results.bareSeconds, bare);
            const auto [seconds, growth] = ensureOnce(hub);
            results.ensureSeconds = std::min(results.ensureSeconds, seconds);
            results.residentGrowth = std::max(results.residentGrowth, growth);
        }
        state.SetIterationTime(results.ensureSeconds);
    }
    const double mib = static_cast<double>(fileSize) / (1 << 20);
    state.counters["ensure_MiB_per_s"] = mib / results.ensureSeconds;
    state.counters["bare_MiB_per_s"] = mib / results.bareSeconds;
    state.counters["ratio"] = results.bareSeconds / results.ensureSeconds;
    state.counters["rss_growth_MB"] = static_cast<double>(results.residentGrowth) / 1e6;
}
BENCHMARK(BM_EnsureVersusBareCurlOneGiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (results.ensureSeconds < 1e9 && results.bareSeconds < 1e9) {
        const double mib = static_cast<double>(fileSize) / (1 << 20);
        std::printf("ensure: %.0f MiB/s, bare libcurl: %.0f MiB/s, ratio %.2f (target >= 0.90)\n",
                    mib / results.ensureSeconds, mib / results.bareSeconds,
                    results.bareSeconds / results.ensureSeconds);
        std::printf("resident memory growth during ensure: %.1f MB (target <= 64 MB)\n",
                    static_cast<double>(results.residentGrowth) / 1e6);
    }
    return 0;
}
