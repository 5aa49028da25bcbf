// What a hostile model hub and chat service cost the clients in memory:
// repository listings of every hostile shape (a 500 MB listing, pages just
// under the page cap of millions of empty entries, one page-long string,
// nesting millions deep, hundreds of thousands of members, long wanted paths
// page after page, folders nested to the limit each with thousands of files)
// against both hub clients; a 2 GB body for a file listed at 100 bytes; files
// listed without a size that run past the limit of their kind or announce 3 GB;
// and a 500 MB chat answer. Each case reports how far the resident memory's
// peak rose while the client read and refused the answer, beside its goal
// (50 MB for every hub case, 200 MB for the chat answer), and how long that
// took. The server generates every body as it streams, so it holds none of
// them whole.
#include "Orvane/Utilities/ModelHubClient.h"
#include "ProcessMemory.h"
#include "Sonexa/ModelRegistry.h"
#include "Sonexa/Shared/Download/FileDownloader.h"
#include "Sonexa/Shared/Download/HFClient.h"
#include "Sonexa/Shared/Download/HFTreeLister.h"
#include "Support/HostileHub.h"
#include "Views/ChatCompletionClient.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include <malloc.h>
#include <unistd.h>

namespace {

// A chat service whose one answer is 500 MB of message text.
struct EndlessChat
{
    LocalHttpServer server;

    EndlessChat()
    {
        server.server().Post(".*", [](const httplib::Request &, httplib::Response &response) {
            response.set_chunked_content_provider("application/json", [](std::size_t offset, httplib::DataSink &sink) {
                if (offset >= 500'000'000) {
                    sink.write("\"}}]}", 5);
                    sink.done();
                    return true;
                }
                const std::string piece = offset == 0 ? R"({"choices":[{"message":{"content":")" + std::string(65536, 'a')
                                                      : std::string(65536, 'a');
                return sink.write(piece.data(), piece.size());
            });
        });
        server.start();
    }
};

constexpr double hubGoalMB = 50;
constexpr double chatGoalMB = 200;

// Runs `work`, which must fail, and reports the rise of the resident peak beside its goal.
void measure(benchmark::State &state, const std::function<void()> &work, double goalMB = hubGoalMB)
{
    for (auto _ : state) {
        // What earlier cases freed goes back first, so that it cannot hide this case's rise.
        ::malloc_trim(0);
        ProcessMemory::resetPeakResident();
        const double before = ProcessMemory::statusKiB("VmRSS");
        const auto start = std::chrono::steady_clock::now();
        bool failed = false;
        try {
            work();
        } catch (const std::exception &) {
            failed = true;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        state.counters["peak_rise_MB"] = (ProcessMemory::statusKiB("VmHWM") - before) / 1024.0;
        state.counters["refused"] = failed ? 1 : 0;
        state.counters["goal_MB"] = goalMB;
    }
}

enum class Client { speech, speaker };

// One listing shape of the hostile hub against one client.
void BM_HostileListing(benchmark::State &state, const char *repo, Client client)
{
    HostileHub hub;
    ModelRegistry::setBaseURL(hub.baseURL());
    ModelHubOptions options;
    options.endpoint = hub.baseURL();
    const std::string repoId = std::string("hostile/") + repo;
    measure(state, [&] {
        if (client == Client::speech)
            ModelHubClient(options).getFilenames(repoId, {"*"});
        else
            HFTreeLister::listTree(repoId, "", [](const std::string &, bool) { return true; }, HFTreeLister::fetch(HFClient::session()));
        // A shape whose page is read for its one entry ends well: counted as refused all the same.
        throw std::runtime_error("listed");
    });
    ModelRegistry::setBaseURL(std::nullopt);
}

// A file listed without a size: past the limit of its kind (model weights get 64 MiB here) or announcing 3 GB.
void BM_UnsizedFile(benchmark::State &state, const char *repo, Client client)
{
    HostileHub hub;
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("lumora-bench-unsized-" + std::to_string(::getpid()));
    ModelRegistry::setBaseURL(hub.baseURL());
    ModelHubOptions options;
    options.endpoint = hub.baseURL();
    options.downloadBase = root;
    options.undeclaredWeightsByteLimit = 64 * 1024 * 1024;
    measure(state, [&] {
        if (client == Client::speech)
            ModelHubClient(options).snapshot(std::string("hostile/") + repo, {"*"});
        else
            FileDownloader::ensure(RemoteFile{"config.json", -1, ""}, std::string("hostile/") + repo, root / "speaker/config.json");
    });
    ModelRegistry::setBaseURL(std::nullopt);
    std::filesystem::remove_all(root);
}

void BM_SpeechClientHugeListing(benchmark::State &state)
{
    HostileHub hub;
    ModelHubOptions options;
    options.endpoint = hub.baseURL();
    measure(state, [&] { ModelHubClient(options).getFilenames("hostile/huge", {"*"}); });
}

void BM_SpeakerClientHugeListing(benchmark::State &state)
{
    HostileHub hub;
    ModelRegistry::setBaseURL(hub.baseURL());
    measure(state, [&] {
        HFTreeLister::listTree("hostile/huge", "", [](const std::string &, bool) { return true; },
                               HFTreeLister::fetch(HFClient::session()));
    });
    ModelRegistry::setBaseURL(std::nullopt);
}

void BM_BothClientsOverlongFileBody(benchmark::State &state)
{
    HostileHub hub;
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("lumora-bench-hostile-" + std::to_string(::getpid()));
    ModelRegistry::setBaseURL(hub.baseURL());
    ModelHubOptions options;
    options.endpoint = hub.baseURL();
    options.downloadBase = root;
    measure(state, [&] {
        try {
            ModelHubClient(options).snapshot("hostile/long", {"*"});
        } catch (const std::exception &) {
        }
        FileDownloader::ensure(RemoteFile{"model.bin", 100, ""}, "hostile/long", root / "speaker/model.bin");
    });
    ModelRegistry::setBaseURL(std::nullopt);
    std::filesystem::remove_all(root);
}

void BM_ChatClientHugeAnswer(benchmark::State &state)
{
    EndlessChat chat;
    ChatCompletionClient client;
    client.baseURL = chat.server.baseURL();
    measure(state, [&] { client.analyze("key", "You: hello", {"You"}, "You"); }, chatGoalMB);
}

} // namespace

BENCHMARK(BM_SpeechClientHugeListing)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpeakerClientHugeListing)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
#define HOSTILE_LISTING(repo)                                                                                       \
    BENCHMARK_CAPTURE(BM_HostileListing, speech_##repo, #repo, Client::speech)                                         \
        ->Iterations(1)                                                                                                \
        ->UseManualTime()                                                                                              \
        ->Unit(benchmark::kMillisecond);                                                                               \
    BENCHMARK_CAPTURE(BM_HostileListing, speaker_##repo, #repo, Client::speaker)                                       \
        ->Iterations(1)                                                                                                \
        ->UseManualTime()                                                                                              \
        ->Unit(benchmark::kMillisecond)
HOSTILE_LISTING(crowded);
HOSTILE_LISTING(empties);
HOSTILE_LISTING(longstring);
HOSTILE_LISTING(nested);
HOSTILE_LISTING(manykeys);
HOSTILE_LISTING(widekept);
HOSTILE_LISTING(deep);
HOSTILE_LISTING(deepfull);
HOSTILE_LISTING(endless);
BENCHMARK_CAPTURE(BM_UnsizedFile, speech_unsized, "unsized", Client::speech)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_UnsizedFile, speech_unsizedweights, "unsizedweights", Client::speech)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_UnsizedFile, speech_announced, "announced", Client::speech)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_UnsizedFile, speaker_unsized, "unsized", Client::speaker)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BothClientsOverlongFileBody)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChatClientHugeAnswer)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
