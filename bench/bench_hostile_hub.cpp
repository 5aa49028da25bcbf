// What a hostile model hub and chat service cost the clients in memory: a
// 500 MB repository listing against both hub clients, a 2 GB body for a file
// listed at 100 bytes, and a 500 MB chat answer. Each case reports how far the
// resident memory's peak rose while the client read and refused the answer
// (target: under 200 MB each) and how long that took. The server generates
// every body as it streams, so it holds none of them whole.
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

// Runs `work`, which must fail, and reports the rise of the resident peak.
void measure(benchmark::State &state, const std::function<void()> &work)
{
    for (auto _ : state) {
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
    }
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
    measure(state, [&] { client.analyze("key", "You: hello", {"You"}, "You"); });
}

} // namespace

BENCHMARK(BM_SpeechClientHugeListing)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpeakerClientHugeListing)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BothClientsOverlongFileBody)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChatClientHugeAnswer)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
