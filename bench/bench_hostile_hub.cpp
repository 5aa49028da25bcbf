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
//
// What hostile hubs leave on disk, with the program's own limits (a few dozen
// files and folders per download, 64 MiB per speaker model file, 16 KiB/s
// over 30 s): a user's speaker folder with a damaged model and a hub that
// answers 500; a Download over a user's speech folder; 99,000 empty files for
// both clients; two speaker weights listed without a size and sent for 2 GiB;
// a speech model whose last file answers 404; a hub that sends a byte every
// 200 ms to a diarization. Each reports the most files and folders seen below
// the data folder while the job ran, what was left after the job and after
// Quit (files, bytes), the user's files kept, the resident peak's rise and
// the time the job took to give up.
#include "Audio/SpeakerDiarizer.h"
#include "OCR/ModelManager.h"
#include "Orvane/Utilities/ModelHubClient.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Core/UserDefaults.h"
#include "Sonexa/Diarizer/Core/DiarizerModels.h"
#include "Sonexa/ModelRegistry.h"
#include "Sonexa/Shared/Download/FileDownloader.h"
#include "Sonexa/Shared/Download/HFClient.h"
#include "Sonexa/Shared/Download/HFTreeLister.h"
#include "Support/HostileHub.h"
#include "Support/ProcessMemory.h"
#include "Views/ChatCompletionClient.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <thread>
#include <filesystem>
#include <functional>
#include <stdexcept>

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
        const double before = ProcessMemory::startPeak();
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

namespace fs = std::filesystem;

struct DiskCount
{
    std::int64_t files = 0;
    std::int64_t folders = 0;
    std::int64_t bytes = 0;
};

DiskCount countBelow(const fs::path &root)
{
    DiskCount count;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        std::error_code typeError;
        if (it->is_directory(typeError)) {
            ++count.folders;
        } else {
            ++count.files;
            count.bytes += static_cast<std::int64_t>(it->file_size(typeError));
        }
    }
    return count;
}

// A data folder of its own for one case, removed when the case ends.
struct BenchFolder
{
    fs::path path = fs::temp_directory_path() / ("lumora-bench-leftovers-" + std::to_string(::getpid()));
    BenchFolder() { fs::create_directories(path); }
    ~BenchFolder()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// Runs `job` (which is expected to fail) while watching the files below
// `root`, then `quit`, and reports the peak and what is left after each.
void measureLeftovers(benchmark::State &state, const fs::path &root, const std::function<void()> &job,
                      const std::function<void()> &quit = {})
{
    for (auto _ : state) {
        const DiskCount before = countBelow(root);
        const double residentBefore = ProcessMemory::startPeak();
        std::atomic<bool> done{false};
        DiskCount peak = before;
        std::thread watcher([&] {
            while (!done) {
                const DiskCount now = countBelow(root);
                peak.files = std::max(peak.files, now.files);
                peak.folders = std::max(peak.folders, now.folders);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        const auto start = std::chrono::steady_clock::now();
        bool failed = false;
        try {
            job();
        } catch (const std::exception &) {
            failed = true;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        done = true;
        watcher.join();
        const DiskCount afterJob = countBelow(root);
        if (quit)
            quit();
        const DiskCount afterQuit = countBelow(root);
        state.SetIterationTime(seconds);
        state.counters["peak_files_created"] = static_cast<double>(peak.files - before.files);
        state.counters["peak_folders_created"] = static_cast<double>(peak.folders - before.folders);
        state.counters["left_files_after_job"] = static_cast<double>(afterJob.files - before.files);
        state.counters["left_bytes_after_job"] = static_cast<double>(afterJob.bytes - before.bytes);
        state.counters["left_files_after_quit"] = static_cast<double>(afterQuit.files - before.files);
        state.counters["left_bytes_after_quit"] = static_cast<double>(afterQuit.bytes - before.bytes);
        state.counters["peak_rise_MB"] = (ProcessMemory::statusKiB("VmHWM") - residentBefore) / 1024.0;
        state.counters["failed"] = failed ? 1 : 0;
        state.counters["seconds_to_give_up"] = seconds;
    }
}

// The files below `folder` with their content.
std::map<std::string, std::string> contentsBelow(const fs::path &folder)
{
    std::map<std::string, std::string> files;
    for (const auto &entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file())
            files[entry.path().string()] = stringOf(FileIO::readFile(entry.path(), UINT64_MAX));
    }
    return files;
}

double keptOf(const std::map<std::string, std::string> &files)
{
    int kept = 0;
    for (const auto &[path, content] : files) {
        std::error_code error;
        kept += fs::is_regular_file(path, error) && stringOf(FileIO::readFile(path, UINT64_MAX)) == content;
    }
    return kept;
}

QCoreApplication &application()
{
    static int argc = 1;
    static char name[] = "bench_hostile_hub";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// The speaker models as the diarizer fetches them into the case's folder, with the program's limits.
DiarizerModels fetchSpeakerModels(const fs::path &root)
{
    DiarizerModels::DownloadOptions options;
    options.to = root / "Sonexa/Models/speaker-diarization";
    return DiarizerModels::download(options);
}

struct HubCase
{
    HostileHub hub;
    BenchFolder folder;
    explicit HubCase(const std::string &speakerShape)
    {
        hub.setSpeakerShape(speakerShape);
        ModelRegistry::setBaseURL(hub.baseURL());
        ::setenv("REGISTRY_URL", hub.baseURL().c_str(), 1);
    }
    ~HubCase()
    {
        ModelRegistry::setBaseURL(std::nullopt);
        ::unsetenv("REGISTRY_URL");
    }
};

void BM_UsersSpeakerFolderWithADamagedModel(benchmark::State &state)
{
    HubCase test("broken");
    const fs::path folder = test.folder.path / "Sonexa/Models/speaker-diarization";
    for (const char *model : {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}) {
        fs::create_directories(folder / model);
        FileIO::writeFile(folder / model / "coremldata.bin", bytesOf("converted"));
        FileIO::writeFile(folder / model / "model.pt", bytesOf(std::string(4096, 'c')));
    }
    FileIO::writeFile(folder / "pyannote_segmentation.mlmodelc/model.pt", bytesOf("damaged"));
    FileIO::writeFile(folder / "notes.txt", bytesOf("notes"));
    fs::create_directories(folder / "mine");
    FileIO::writeFile(folder / "mine/sums.txt", bytesOf("sums"));
    const auto userFiles = contentsBelow(folder);
    measureLeftovers(state, test.folder.path, [&] { fetchSpeakerModels(test.folder.path); });
    state.counters["user_files"] = static_cast<double>(userFiles.size());
    state.counters["user_files_kept"] = keptOf(userFiles);
}

// Runs a catalogue download to its end on this thread's event loop.
void downloadThroughCatalogue(ModelManager &manager, const std::string &modelId)
{
    bool ended = false;
    std::optional<TranscriptionEngineError> failure;
    manager.downloadModel(modelId, [&](std::optional<TranscriptionEngineError> error) {
        failure = error;
        ended = true;
    });
    while (!ended)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (failure)
        throw *failure;
}

ModelManager::Downloader fromHostileRepo(const std::string &repo)
{
    return [repo](const std::string &modelId, const fs::path &base, const std::string &,
                  const std::function<void(const Progress &)> &progress, const StopSignal &cancel) {
        return ModelManager::hubDownload(modelId, base, repo, progress, cancel);
    };
}

void BM_DownloadOverAUsersSpeechFolder(benchmark::State &state)
{
    application();
    HubCase test("broken");
    UserDefaults defaults((test.folder.path / "defaults.ini").string());
    const fs::path folder = ModelManager::modelsDirectory(test.folder.path) / "openai_whisper-small.en";
    fs::create_directories(folder);
    FileIO::writeFile(folder / "notes.txt", bytesOf("notes"));
    FileIO::writeFile(folder / "config.json", bytesOf("{}"));
    const auto userFiles = contentsBelow(folder);
    auto manager = std::make_unique<ModelManager>(test.folder.path, defaults, fromHostileRepo("hostile/lastmissing"));
    measureLeftovers(state, test.folder.path, [&] { downloadThroughCatalogue(*manager, "openai_whisper-small.en"); },
                     [&] { manager.reset(); });
    state.counters["user_files"] = static_cast<double>(userFiles.size());
    state.counters["user_files_kept"] = keptOf(userFiles);
}

void BM_EmptyFilesSpeech(benchmark::State &state)
{
    HubCase test("broken");
    ModelHubOptions options;
    options.endpoint = test.hub.baseURL();
    options.downloadBase = test.folder.path / "huggingface";
    measureLeftovers(state, test.folder.path, [&] { ModelHubClient(options).snapshot("hostile/emptyfiles", {"*"}); });
}

void BM_EmptyFilesSpeaker(benchmark::State &state)
{
    HubCase test("emptyfiles");
    measureLeftovers(state, test.folder.path, [&] { fetchSpeakerModels(test.folder.path); });
}

void BM_UnsizedSpeakerWeights(benchmark::State &state)
{
    HubCase test("unsizedspeaker");
    measureLeftovers(state, test.folder.path, [&] { fetchSpeakerModels(test.folder.path); });
}

void BM_LastSpeechFileMissing(benchmark::State &state)
{
    application();
    HubCase test("broken");
    UserDefaults defaults((test.folder.path / "defaults.ini").string());
    auto manager = std::make_unique<ModelManager>(test.folder.path, defaults, fromHostileRepo("hostile/lastmissing"));
    measureLeftovers(state, test.folder.path, [&] { downloadThroughCatalogue(*manager, "openai_whisper-base.en"); },
                     [&] { manager.reset(); });
}

// The diarization of a transcription job against a hub that sends a byte
// every 200 ms: the job ends without speaker models once the hub is too slow.
void BM_TricklingHubDiarization(benchmark::State &state)
{
    application();
    HubCase test("slowspeaker");
    auto diarizer = std::make_unique<SpeakerDiarizer>([&] { return fetchSpeakerModels(test.folder.path); },
                                                      test.folder.path / "Sonexa/Models/speaker-diarization");
    bool withoutSpeakers = false;
    measureLeftovers(state, test.folder.path, [&] {
        std::optional<SpeakerDiarization::Outcome> outcome;
        diarizer->diarize(std::vector<float>(8 * 16000, 0.0f), nullptr,
                          [&](SpeakerDiarization::Outcome done) { outcome = std::move(done); });
        while (!outcome)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        withoutSpeakers = outcome->error && outcome->turns.empty();
    }, [&] {
        diarizer->shutDown();
        diarizer.reset();
    });
    state.counters["job_completed_without_speakers"] = withoutSpeakers ? 1 : 0;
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
BENCHMARK(BM_UsersSpeakerFolderWithADamagedModel)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadOverAUsersSpeechFolder)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmptyFilesSpeech)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmptyFilesSpeaker)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnsizedSpeakerWeights)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LastSpeechFileMissing)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TricklingHubDiarization)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
