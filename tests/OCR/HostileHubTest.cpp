// Both model-hub clients (the speech models' and the speaker models') against
// one hub that misbehaves: each misbehaviour ends in a clear error, writes
// nothing outside the cache, leaves nothing of a failed download behind,
// never touches a folder of the user's, and a stalled download stops within
// 3 s of a cancel or as too slow.

#include "SpeechModelTestSupport.h"

#include "Audio/SpeakerDiarizer.h"
#include "OCR/ModelManager.h"
#include "Orvane/Utilities/ModelHubClient.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Core/StopSignal.h"
#include "Platform/Core/Console.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/Services/DownloadRecord.h"
#include "Platform/Services/ModelHubRules.h"
#include "Sonexa/Diarizer/Core/DiarizerModels.h"
#include "Sonexa/ModelRegistry.h"
#include "Sonexa/Shared/Download/DownloadError.h"
#include "Sonexa/Shared/Download/FileDownloader.h"
#include "Sonexa/Shared/Download/HFClient.h"
#include "Sonexa/Shared/Download/HFTreeLister.h"
#include "Support/HostileHub.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <mutex>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char *token = "hub-token-for-tests";

class HostileHubTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_environment.set("HF_TOKEN", token);
        m_environment.set("REGISTRY_URL", m_hub.baseURL());
        ModelRegistry::setBaseURL(m_hub.baseURL());
    }
    void TearDown() override { ModelRegistry::setBaseURL(std::nullopt); }

    ModelHubClient speechClient(const StopSignal *cancel = nullptr) const
    {
        ModelHubOptions options;
        options.downloadBase = m_root.path() / "speech";
        options.endpoint = m_hub.baseURL();
        options.hfToken = token;
        options.cancel = cancel;
        return ModelHubClient(options);
    }

    static std::vector<RemoteFile> speakerListing(const std::string &repo)
    {
        return HFTreeLister::listTree(repo, "", [](const std::string &, bool) { return true; },
                                      HFTreeLister::fetch(HFClient::session()));
    }

    // Every file below the test's root, with its size.
    std::map<std::string, std::uintmax_t> filesWritten() const
    {
        std::map<std::string, std::uintmax_t> files;
        for (const auto &entry : fs::recursive_directory_iterator(m_root.path())) {
            if (entry.is_regular_file())
                files[fs::relative(entry.path(), m_root.path()).string()] = entry.file_size();
        }
        return files;
    }

    std::size_t fileRequests() const
    {
        std::size_t count = 0;
        for (const HostileHub::Logged &entry : m_hub.log())
            count += entry.path.find("/resolve/main/") != std::string::npos;
        return count;
    }

    // Every entry (file, folder or link) below `folder`, with a file's content.
    static std::map<std::string, std::string> tree(const fs::path &folder)
    {
        std::map<std::string, std::string> entries;
        if (!fs::exists(folder))
            return entries;
        for (const auto &entry : fs::recursive_directory_iterator(folder)) {
            const std::string path = fs::relative(entry.path(), folder).string();
            entries[path] = entry.is_regular_file() ? stringOf(FileIO::readFile(entry.path(), UINT64_MAX)) : std::string("<folder>");
        }
        return entries;
    }

    fs::path speakerFolder() const { return m_root.path() / "Sonexa/Models/speaker-diarization"; }
    fs::path dataRoot() const { return m_root.path() / "data"; }

    // The catalogue's downloads, from `repo` of the hostile hub.
    static ModelManager::Downloader fromHub(const std::string &repo)
    {
        return [repo](const std::string &modelId, const fs::path &base, const std::string &,
                      const std::function<void(const Progress &)> &progress, const StopSignal &cancel) {
            return ModelManager::hubDownload(modelId, base, repo, progress, cancel);
        };
    }

    // One catalogue download run to its end: the error it ended with, if any.
    static std::optional<TranscriptionEngineError> download(ModelManager &manager, const std::string &modelId)
    {
        std::optional<std::optional<TranscriptionEngineError>> ended;
        manager.downloadModel(modelId, [&](std::optional<TranscriptionEngineError> error) { ended = error; });
        EXPECT_TRUE(waitUntil([&] { return ended.has_value(); }, 30s));
        return ended.value_or(std::nullopt);
    }

    // The speaker models as the diarizer fetches them, into speakerFolder(), within `floor`.
    DiarizerModels fetchSpeakerModels(std::optional<ModelHubRules::ProgressFloor> floor = ModelHubRules::ProgressFloor{}) const
    {
        DiarizerModels::DownloadOptions options;
        options.to = speakerFolder();
        options.context.progressFloor = floor;
        return DiarizerModels::download(options);
    }

    std::size_t listingRequests(const std::string &repo) const
    {
        std::size_t count = 0;
        for (const HostileHub::Logged &entry : m_hub.log())
            count += entry.path.starts_with("/api/models/" + repo);
        return count;
    }

    TestApplication m_app;
    HostileHub m_hub;
    TemporaryDirectory m_root;
    ScopedEnvironment m_environment;
};

std::string errorOf(const std::function<void()> &work)
{
    try {
        work();
    } catch (const std::exception &error) {
        return error.what();
    }
    return "no error";
}

} // namespace

TEST_F(HostileHubTest, ListingsThatNeverEndOrGrowWithoutBoundFailClearly)
{
    struct Case
    {
        std::string repo;
        std::string error;
        std::size_t mostRequests;
    };
    const std::vector<Case> cases = {
        {"deep", "nests folders more than 32 deep", 34},
        {"endless", "has more than 1000 pages", 1001},
        {"crowded", "has more than 100000 entries", 1},
        {"huge", "longer than the 8388608 bytes allowed", 1},
        {"foreign", "links its next page to another server", 1},
        {"empties", "has more than 100000 entries", 1},
        {"longstring", "holds a string of more than 65536 bytes", 1},
        {"widekept", "has more than 16777216 bytes of entries to keep", 2},
        {"deepfull", "nests folders more than 32 deep", 33},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.repo);
        const std::size_t before = m_hub.requestCount();
        const std::int64_t bytesBefore = m_hub.bytesSent();
        const std::string speech = errorOf([&] { speechClient().getFilenames("hostile/" + test.repo, {"*"}); });
        EXPECT_NE(speech.find("Cannot list hostile/" + test.repo), std::string::npos) << speech;
        EXPECT_NE(speech.find(test.error), std::string::npos) << speech;
        const std::string speaker = errorOf([&] { speakerListing("hostile/" + test.repo); });
        EXPECT_NE(speaker.find(test.error), std::string::npos) << speaker;
        EXPECT_LE(m_hub.requestCount() - before, 2 * test.mostRequests);
        // The 500 MB listing was given up long before its end.
        if (test.repo == "huge") {
            EXPECT_LT(m_hub.bytesSent() - bytesBefore, HostileHub::hugeListingBytes / 10);
        }
    }
    // Nothing went to the other origin, and the token never left the hub's own.
    for (const HostileHub::Logged &entry : m_hub.log()) {
        EXPECT_TRUE(entry.host.starts_with("127.0.0.1")) << entry.host;
        EXPECT_EQ(entry.authorization, std::string("Bearer ") + token);
    }
    EXPECT_TRUE(filesWritten().empty());
}

TEST_F(HostileHubTest, PagesOfOddShapesAreReadForTheirEntriesAlone)
{
    // Deep nesting and many members cost their page and no more: the entry around them is read.
    for (const std::string repo : {"nested", "manykeys"}) {
        SCOPED_TRACE(repo);
        EXPECT_EQ(speechClient().getFilenames("hostile/" + repo, {"*"}), std::vector<std::string>{"config.json"});
        EXPECT_EQ(speakerListing("hostile/" + repo), (std::vector<RemoteFile>{{"config.json", 1, ""}}));
    }
    EXPECT_TRUE(filesWritten().empty());
}

TEST_F(HostileHubTest, AFileListedWithoutASizeStopsAtTheLimitOfItsKind)
{
    struct Case
    {
        std::string repo;
        std::optional<std::int64_t> weightsLimit;
        std::string error;
        std::int64_t limit;
    };
    const std::int64_t small = ModelHubRules::smallFileByteLimit;
    const std::vector<Case> cases = {
        {"unsized", std::nullopt,
         "more than the 16777216 bytes allowed for openai_whisper-base.en/config.json, a file whose size the hub does not list", small},
        {"unsizedweights", 1024 * 1024, "more than the 1048576 bytes allowed for openai_whisper-base.en/MelSpectrogram.mlmodelc/model.pt",
         1024 * 1024},
        {"announced", std::nullopt,
         "announced 3000000000 bytes for openai_whisper-base.en/config.json, more than the 16777216 bytes allowed", small},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.repo);
        const std::int64_t bytesBefore = m_hub.bytesSent();
        ModelHubOptions options;
        options.downloadBase = m_root.path() / "speech";
        options.endpoint = m_hub.baseURL();
        options.undeclaredWeightsByteLimit = test.weightsLimit;
        const std::string speech = errorOf([&] { ModelHubClient(options).snapshot("hostile/" + test.repo, {"*"}); });
        EXPECT_NE(speech.find(test.error), std::string::npos) << speech;
        // The client hung up soon after the limit, and nothing of it stayed.
        EXPECT_LT(m_hub.bytesSent() - bytesBefore, test.limit + 32 * 1024 * 1024);
        EXPECT_EQ(filesWritten(), (std::map<std::string, std::uintmax_t>{}));
    }

    // The speaker client gives a configuration listed without a size the same limit.
    const fs::path destination = m_root.path() / "speaker/config.json";
    const std::string speaker = errorOf([&] { FileDownloader::ensure(RemoteFile{"config.json", -1, ""}, "hostile/unsized", destination); });
    EXPECT_NE(speaker.find("more than the 16777216 bytes allowed for config.json"), std::string::npos) << speaker;
    EXPECT_EQ(filesWritten(), (std::map<std::string, std::uintmax_t>{}));
}

TEST_F(HostileHubTest, TheCatalogueKeepsNothingOfAnUnsizedFileThatRanPastItsLimit)
{
    UserDefaults defaults((m_root.path() / "defaults.ini").string());
    ModelManager manager(dataRoot(), defaults, fromHub("hostile/unsized"));
    const std::optional<TranscriptionEngineError> ended = download(manager, "openai_whisper-base.en");
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->kind(), TranscriptionEngineError::Kind::modelDownloadFailed);
    const std::string row = manager.downloadError("openai_whisper-base.en").value_or("");
    EXPECT_NE(row.find("more than the 16777216 bytes allowed for openai_whisper-base.en/config.json, a file whose size "
                       "the hub does not list"),
              std::string::npos)
        << row;
    EXPECT_EQ(manager.folderState("openai_whisper-base.en"), ModelManager::FolderState::missing);
    for (const auto &[path, size] : filesWritten())
        EXPECT_FALSE(path.starts_with("data/")) << path;
}

TEST_F(HostileHubTest, TheTokenGoesOnlyToTheHubsOwnOrigin)
{
    struct Case
    {
        std::string url;
        bool carries;
    };
    const std::string hub = m_hub.baseURL();
    for (const Case &test : std::vector<Case>{{hub + "/api/models/a/b/tree/main", true},
                                              {m_hub.foreignURL() + "/api/models/a/b/tree/main", false},
                                              {"https://127.0.0.1:" + hub.substr(hub.rfind(':') + 1) + "/x", false},
                                              {"http://127.0.0.1:1/x", false}}) {
        SCOPED_TRACE(test.url);
        EXPECT_EQ(ModelHubRules::mayCarryToken(test.url, hub), test.carries);
        const HttpClient::Request request = HFClient::makeRequest(test.url);
        EXPECT_EQ(!request.headers.empty(), test.carries);
    }
}

TEST_F(HostileHubTest, ABodyLongerThanListedStopsAtTheListedSizeAndIsNotRetried)
{
    const std::string speech = errorOf([&] { speechClient().snapshot("hostile/long", {"*"}); });
    EXPECT_NE(speech.find("more than the 100 bytes declared"), std::string::npos) << speech;

    const fs::path destination = m_root.path() / "speaker/model.bin";
    const std::string speaker = errorOf([&] { FileDownloader::ensure(RemoteFile{"model.bin", 100, ""}, "hostile/long", destination); });
    EXPECT_NE(speaker.find("more than the 100 bytes declared"), std::string::npos) << speaker;

    EXPECT_EQ(fileRequests(), 2u);
    // Far less than the 2 GB went out before both clients hung up, and nothing of it stayed.
    EXPECT_LT(m_hub.bytesSent(), 64 * 1024 * 1024);
    EXPECT_EQ(filesWritten(), (std::map<std::string, std::uintmax_t>{}));
}

TEST_F(HostileHubTest, AResumeOntoAChangedFileIsNeverSpliced)
{
    const fs::path destination = m_root.path() / "speaker/model.bin";
    fs::create_directories(destination.parent_path());
    const fs::path partial = destination.string() + ".partial";
    const auto leaveOlderPart = [&] {
        FileIO::writeFile(partial, bytesOf(std::string(400, 'o')));
        FileIO::writeFile(partial.string() + ".etag", bytesOf("\"older\""));
    };

    // One attempt: the 206 of another version is refused and the partial bytes go.
    leaveOlderPart();
    FileDownloader::DownloadOptions once;
    once.expectedSize = 1000;
    once.partialFile = partial;
    once.retries = {1, 0.0};
    const std::string refused = errorOf([&] {
        FileDownloader::download(HFClient::makeRequest(m_hub.baseURL() + "/hostile/changed/resolve/main/model.bin"),
                                 "model.bin", once);
    });
    EXPECT_NE(refused.find("server resumed a changed file"), std::string::npos) << refused;
    // What the validator file held is not said: it may be what another file holds.
    EXPECT_EQ(refused.find("older"), std::string::npos) << refused;
    EXPECT_FALSE(fs::exists(partial));
    ASSERT_FALSE(m_hub.log().empty());
    EXPECT_EQ(m_hub.log().back().range, "bytes=400-");

    // With retries the file is fetched whole instead, and it has the listed content.
    leaveOlderPart();
    const RemoteFile listed = speakerListing("hostile/changed").at(0);
    EXPECT_EQ(listed.sha256, HostileHub::sha256Hex(m_hub.currentContent));
    FileDownloader::ensure(listed, "hostile/changed", destination);
    EXPECT_EQ(stringOf(FileIO::readFile(destination, UINT64_MAX)), m_hub.currentContent);
    EXPECT_EQ(m_hub.log().back().range, "");
}

TEST_F(HostileHubTest, AFileWithoutItsListedContentIsRefused)
{
    const std::string speech = errorOf([&] { speechClient().snapshot("hostile/mislisted", {"*"}); });
    EXPECT_NE(speech.find("does not match the listed SHA-256"), std::string::npos) << speech;

    const RemoteFile listed = speakerListing("hostile/mislisted").at(0);
    FileDownloader::DownloadOptions once;
    once.expectedSize = listed.size;
    once.expectedSHA256 = listed.sha256;
    once.partialFile = m_root.path() / "speaker.partial";
    once.retries = {1, 0.0};
    const std::string speaker = errorOf([&] {
        FileDownloader::download(HFClient::makeRequest(m_hub.baseURL() + "/hostile/mislisted/resolve/main/model.bin"),
                                 "model.bin", once);
    });
    EXPECT_NE(speaker.find("content does not match the listed SHA-256"), std::string::npos) << speaker;
    EXPECT_EQ(filesWritten(), (std::map<std::string, std::uintmax_t>{}));
}

TEST_F(HostileHubTest, ATricklingDownloadStopsWithinThreeSecondsOfCancel)
{
    const auto cancelledWithin = [&](const std::function<void(const StopSignal &)> &download) {
        StopSignal cancel;
        auto running = std::async(std::launch::async, [&] { return errorOf([&] { download(cancel); }); });
        EXPECT_TRUE(waitUntil([&] { return fileRequests() > 0; }, timeForLiveProgram(5s)));
        const auto start = std::chrono::steady_clock::now();
        cancel.request();
        EXPECT_EQ(running.wait_for(timeForLiveProgram(3s)), std::future_status::ready);
        EXPECT_LT(std::chrono::steady_clock::now() - start, timeForLiveProgram(3s));
        return running.get();
    };

    const std::string speech = cancelledWithin([&](const StopSignal &cancel) { speechClient(&cancel).snapshot("hostile/trickle", {"*"}); });
    EXPECT_NE(speech.find("cancelled"), std::string::npos) << speech;

    const std::string speaker = cancelledWithin([&](const StopSignal &cancel) {
        DownloadContext context;
        context.cancel = &cancel;
        FileDownloader::ensure(RemoteFile{"model.bin", 100, ""}, "hostile/trickle", m_root.path() / "speaker/model.bin",
                               FileDownloader::EnsureOptions(), context);
    });
    EXPECT_NE(speaker.find("cancelled"), std::string::npos) << speaker;

    // The speech client leaves nothing; the speaker client keeps its partial bytes to resume.
    for (const auto &[path, size] : filesWritten())
        EXPECT_TRUE(path.starts_with("speaker/model.bin.partial")) << path;
}

TEST_F(HostileHubTest, TheCatalogueCancelsItsDownloadAndQuitsWithinThreeSeconds)
{
    UserDefaults defaults((m_root.path() / "defaults.ini").string());
    auto manager = std::make_unique<ModelManager>(dataRoot(), defaults, fromHub("hostile/trickle"));

    // Cancelled by the user: the download ends through its completion, as cancelled.
    std::optional<std::optional<TranscriptionEngineError>> ended;
    manager->downloadModel("openai_whisper-base.en", [&](std::optional<TranscriptionEngineError> error) { ended = error; });
    ASSERT_TRUE(waitUntil([&] { return fileRequests() > 0; }, timeForLiveProgram(5s)));
    manager->cancelDownload();
    ASSERT_TRUE(waitUntil([&] { return ended.has_value(); }, timeForLiveProgram(3s)));
    ASSERT_TRUE(ended->has_value());
    EXPECT_EQ((*ended)->kind(), TranscriptionEngineError::Kind::cancelled);
    EXPECT_FALSE(manager->isDownloading());

    // Quit during a download: the catalogue goes within 3 s.
    manager->downloadModel("openai_whisper-base.en");
    ASSERT_TRUE(waitUntil([&] { return fileRequests() > 1; }, timeForLiveProgram(5s)));
    const auto start = std::chrono::steady_clock::now();
    manager.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, timeForLiveProgram(3s));
    // What the worker posted for the gone catalogue is dropped here, not left to the next test.
    QCoreApplication::sendPostedEvents();

    for (const auto &[path, size] : filesWritten())
        EXPECT_EQ(path.find(".incomplete"), std::string::npos) << path;
}

// The user's converted speaker models, one of them damaged, beside a notes
// file and a folder of their own: a load that fails, with a hub that answers
// 500 to everything, touches none of it, and says which model failed, why,
// and how to convert the models again.
TEST_F(HostileHubTest, AUsersSpeakerFolderWithADamagedModelKeepsEveryFile)
{
    m_hub.setSpeakerShape("broken");
    struct Case
    {
        const char *name;
        bool withEmbedding;
    };
    for (const Case &test : {Case{"both models, one damaged", true}, Case{"one model, damaged, one missing", false}}) {
        SCOPED_TRACE(test.name);
        fs::remove_all(speakerFolder());
        const auto write = [&](const std::string &path, const std::string &content) {
            fs::create_directories((speakerFolder() / path).parent_path());
            FileIO::writeFile(speakerFolder() / path, bytesOf(content));
        };
        write("pyannote_segmentation.mlmodelc/coremldata.bin", "converted");
        write("pyannote_segmentation.mlmodelc/model.pt", "PK damaged archive");
        if (test.withEmbedding) {
            write("wespeaker_v2.mlmodelc/coremldata.bin", "converted");
            write("wespeaker_v2.mlmodelc/model.pt", "PK damaged archive");
        }
        write("notes.txt", "where the checkpoints came from");
        write("mine/checkpoint-sums.txt", "sums");
        const auto before = tree(speakerFolder());
        const std::size_t requests = m_hub.requestCount();

        const std::string error = errorOf([&] { fetchSpeakerModels(); });
        EXPECT_EQ(tree(speakerFolder()), before);
        if (test.withEmbedding) {
            EXPECT_TRUE(error.starts_with("pyannote_segmentation.mlmodelc in " + speakerFolder().string() + " does not load: "))
                << error;
            // The full command, pasted as it is from any folder.
            EXPECT_NE(error.find("convert the models again with /"), std::string::npos) << error;
            EXPECT_NE(error.find("/scripts/convert-speaker-models SEGMENTATION EMBEDDING --output " +
                                 speakerFolder().string() + " --replace."),
                      std::string::npos)
                << error;
            EXPECT_TRUE(error.ends_with(" --replace.")) << error;
            EXPECT_EQ(m_hub.requestCount(), requests);
        } else {
            EXPECT_GT(m_hub.requestCount(), requests);
        }
    }
}

TEST_F(HostileHubTest, ADownloadOverAUsersSpeechFolderKeepsTheUsersFiles)
{
    UserDefaults defaults((m_root.path() / "defaults.ini").string());
    const fs::path folder = ModelManager::modelsDirectory(dataRoot()) / "openai_whisper-small.en";
    fs::create_directories(folder);
    FileIO::writeFile(folder / "notes.txt", bytesOf("my notes"));
    FileIO::writeFile(folder / "config.json", bytesOf("{\"mine\": true}"));
    const auto before = tree(folder);
    ModelManager manager(dataRoot(), defaults, fromHub("hostile/lastmissing"));

    ASSERT_TRUE(download(manager, "openai_whisper-small.en"));
    const std::string row = manager.downloadError("openai_whisper-small.en").value_or("");
    EXPECT_TRUE(row.starts_with(folder.string() + " holds files that Lumora did not download (")) << row;
    EXPECT_EQ(tree(folder), before);
    EXPECT_EQ(m_hub.requestCount(), 0u);
}

// Listings that would fill the disk, and a speech model whose last file is
// missing: each fails, and what is left on disk is nothing.
TEST_F(HostileHubTest, AFailedDownloadLeavesNothingBehind)
{
    // 99,000 empty files, each in its own folder: refused before anything is written.
    const std::string speech = errorOf([&] { speechClient().snapshot("hostile/emptyfiles", {"*"}); });
    EXPECT_NE(speech.find("lists 99000 files for hostile/emptyfiles, more than the 64 one model download may create"),
              std::string::npos)
        << speech;
    m_hub.setSpeakerShape("emptyfiles");
    const std::string speaker = errorOf([&] { fetchSpeakerModels(); });
    EXPECT_NE(speaker.find("it lists 99000 files, more than the 64 one model download may create"), std::string::npos)
        << speaker;
    // Refused at once, without a second try.
    EXPECT_EQ(listingRequests(HostileHub::speakerRepo), 1u);
    EXPECT_EQ(filesWritten(), (std::map<std::string, std::uintmax_t>{}));
    EXPECT_EQ(tree(speakerFolder()), (std::map<std::string, std::string>{}));

    // Two speaker weights listed without a size, sent for 2 GiB each: cut at the speaker models' 64 MiB.
    m_hub.setSpeakerShape("unsizedspeaker");
    const std::int64_t bytesBefore = m_hub.bytesSent();
    const std::string unsized = errorOf([&] { fetchSpeakerModels(); });
    EXPECT_NE(unsized.find("more than the 67108864 bytes allowed for pyannote_segmentation.mlmodelc/weights/weight.bin"),
              std::string::npos)
        << unsized;
    // The whole download ran twice, each time hanging up soon after the cap.
    EXPECT_LT(m_hub.bytesSent() - bytesBefore, 2 * (64 + 32) * 1024 * 1024);
    EXPECT_EQ(filesWritten(), (std::map<std::string, std::uintmax_t>{}));

    // A speech model whose last file answers 404, through the catalogue.
    UserDefaults defaults((m_root.path() / "defaults.ini").string());
    ModelManager manager(dataRoot(), defaults, fromHub("hostile/lastmissing"));
    ASSERT_TRUE(download(manager, "openai_whisper-base.en"));
    EXPECT_NE(manager.downloadError("openai_whisper-base.en").value_or("").find("HTTP 404"), std::string::npos);
    // The first two files arrived whole before the third failed; none of them, nor their folders, stayed.
    EXPECT_GE(fileRequests(), 3u);
    EXPECT_EQ(tree(ModelManager::modelsDirectory(dataRoot())), (std::map<std::string, std::string>{}));
    EXPECT_EQ(filesWritten(), (std::map<std::string, std::uintmax_t>{}));
}

// A hub that sends a byte every 200 ms, against a floor of 16 KiB/s over one
// second: both clients give up as too slow at once, keep nothing, and the
// diarizer goes on without speaker models, saying why.
TEST_F(HostileHubTest, ATricklingHubFailsTheDownloadAsTooSlow)
{
    const ModelHubRules::ProgressFloor floor{16 * 1024, 1s};
    const auto within = [](const std::function<std::string()> &work) {
        const auto start = std::chrono::steady_clock::now();
        const std::string error = work();
        EXPECT_LT(std::chrono::steady_clock::now() - start, timeForLiveProgram(10s));
        return error;
    };

    ModelHubOptions options;
    options.downloadBase = m_root.path() / "speech";
    options.endpoint = m_hub.baseURL();
    options.progressFloor = floor;
    const std::string speech = within([&] { return errorOf([&] { ModelHubClient(options).snapshot("hostile/trickle", {"*"}); }); });
    EXPECT_TRUE(speech.starts_with("The model hub is too slow: it sent ")) << speech;

    m_hub.setSpeakerShape("slowspeaker");
    const std::string speaker = within([&] { return errorOf([&] { fetchSpeakerModels(floor); }); });
    EXPECT_TRUE(speaker.starts_with("The model hub is too slow: it sent ")) << speaker;
    EXPECT_EQ(listingRequests(HostileHub::speakerRepo), 1u);
    EXPECT_EQ(filesWritten(), (std::map<std::string, std::uintmax_t>{}));

    // The diarizer of a transcription: the job goes on with one label per track.
    SpeakerDiarizer diarizer([&] { return fetchSpeakerModels(floor); }, speakerFolder());
    std::optional<SpeakerDiarization::Outcome> outcome;
    within([&] {
        diarizer.diarize(std::vector<float>(16000, 0.0f), nullptr, [&](SpeakerDiarization::Outcome done) { outcome = std::move(done); });
        EXPECT_TRUE(waitUntil([&] { return outcome.has_value(); }, timeForLiveProgram(10s)));
        return std::string();
    });
    ASSERT_TRUE(outcome && outcome->error);
    EXPECT_TRUE(outcome->turns.empty());
    EXPECT_EQ(diarizer.modelStatus().state(), SpeakerModelStatus::State::unavailable);
    EXPECT_TRUE(diarizer.modelStatus().reason().startsWith("The model hub is too slow")) << diarizer.modelStatus().reason().toStdString();
    diarizer.shutDown();
    EXPECT_EQ(filesWritten(), (std::map<std::string, std::uintmax_t>{}));
}

namespace {

// The kept record's line for `file`, with its exact identity, as a download that wrote it would note it.
std::string identityNote(const fs::path &file)
{
    TemporaryDirectory scratch;
    const fs::path linked = scratch.path() / "noted";
    fs::create_hard_link(file, linked);
    DownloadRecord(scratch.path(), DownloadRecord::Keeping::inFolder).noteFile(linked);
    return stringOf(FileIO::readFile(scratch.path() / DownloadRecord::fileName, UINT64_MAX));
}

} // namespace

// A record planted in the user's speaker folder, naming what lies outside it:
// a purge after models refused for their bytes (then a download the hub
// answers with 500) deletes none of it, and says once that it dropped what
// leads outside.
TEST_F(HostileHubTest, APlantedRecordDeletesNothingOutsideItsFolder)
{
    const fs::path outside = m_root.path() / "ext";
    const fs::path victim = outside / "victim.txt";
    fs::create_directories(outside / "empty");
    fs::create_directories(m_root.path() / "absent-a");
    fs::create_directories(m_root.path() / "absent-b");
    FileIO::writeFile(victim, bytesOf("the user's"));
    // The victim's own record line, its path replaced.
    const std::string victimNote = identityNote(victim);
    const auto fileNote = [&](const std::string &path) {
        std::string line = victimNote;
        return line.replace(line.find("\"noted\""), 7, "\"" + path + "\"");
    };
    const std::string upward = fs::relative(m_root.path(), speakerFolder()).string();
    struct Case
    {
        const char *name;
        std::string record;
        std::size_t dropped;
    };
    const std::vector<Case> cases = {
        {"a link to a file outside", fileNote("ext/victim.txt"), 0},
        {"an absolute file path", fileNote(victim.string()), 1},
        {"an upward file path", fileNote(upward + "/ext/victim.txt"), 1},
        {"an absolute folder path", "D \"" + (m_root.path() / "absent-a").string() + "\"\n", 1},
        {"an upward folder path", "D \"" + upward + "/absent-b\"\n", 1},
        {"a folder through a link", "D \"ext/empty\"\nD \"ext\"\n", 0},
        {"a folder with its way upward inside", "D \"mine/../" + upward + "/absent-a\"\n", 1},
    };
    const auto outsideBefore = tree(outside);
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        fs::remove_all(speakerFolder());
        fs::create_directories(speakerFolder() / "mine");
        FileIO::writeFile(speakerFolder() / "notes.txt", bytesOf("mine"));
        fs::create_directory_symlink(outside, speakerFolder() / "ext");
        // Models in the former form, which a load refuses: only such a
        // refusal of what was read leads to a purge.
        for (const char *model : {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}) {
            fs::create_directories(speakerFolder() / model);
            FileIO::writeFile(speakerFolder() / model / "model.pt", bytesOf("PK damaged archive"));
        }
        FileIO::writeFile(speakerFolder() / DownloadRecord::fileName, bytesOf(test.record));
        LoggedLines log;

        errorOf([&] { fetchSpeakerModels(); });
        EXPECT_EQ(tree(outside), outsideBefore);
        EXPECT_TRUE(fs::is_directory(m_root.path() / "absent-a"));
        EXPECT_TRUE(fs::is_directory(m_root.path() / "absent-b"));
        EXPECT_TRUE(fs::is_symlink(speakerFolder() / "ext"));
        EXPECT_TRUE(fs::is_directory(speakerFolder() / "mine"));
        EXPECT_EQ(stringOf(FileIO::readFile(speakerFolder() / "notes.txt", UINT64_MAX)), "mine");
        // Said once for each reading of the record, never once for each note.
        const auto dropped = log.linesStartingWith("DownloadRecord: Dropped ");
        if (test.dropped == 0) {
            EXPECT_TRUE(dropped.empty());
        } else {
            ASSERT_FALSE(dropped.empty());
            EXPECT_EQ(dropped.front(), "DownloadRecord: Dropped 1 note of " + (speakerFolder() / DownloadRecord::fileName).string() +
                                           " that leads outside its folder");
        }
    }
}

// A hub whose listing names one of Lumora's own files (the record, or a side
// file of a transfer under way) is refused before anything is fetched or
// written, by both clients.
TEST_F(HostileHubTest, AHubThatListsLumorasOwnFilesIsRefusedAndWritesNothing)
{
    const TemporaryDirectory settings;
    UserDefaults defaults((settings.path() / "defaults.ini").string());
    m_hub.setSpeakerShape("bookkeeping");
    for (const std::string &name : {std::string(DownloadRecord::fileName), std::string(DownloadRecord::fileName) + ".tmp-1",
                                   std::string("coremldata.bin.partial"), std::string("coremldata.bin.partial.etag"),
                                   std::string("weight.bin.incomplete")}) {
        SCOPED_TRACE(name);
        m_hub.setBookkeepingName(name);
        {
            ModelManager manager(dataRoot(), defaults, fromHub("hostile/bookkeeping"));
            ASSERT_TRUE(download(manager, "openai_whisper-base.en"));
            const std::string row = manager.downloadError("openai_whisper-base.en").value_or("");
            EXPECT_NE(row.find("The model hub lists openai_whisper-base.en/" + name +
                               " for hostile/bookkeeping, a name Lumora keeps for its own files"),
                      std::string::npos)
                << row;
        }
        QCoreApplication::sendPostedEvents();

        const std::string speaker = errorOf([&] { fetchSpeakerModels(); });
        EXPECT_EQ(speaker, "The model hub's listing of speaker-diarization is refused: it lists pyannote_segmentation.mlmodelc/" +
                               name + ", a name Lumora keeps for its own files");
        EXPECT_EQ(fileRequests(), 0u);
        EXPECT_EQ(filesWritten(), (std::map<std::string, std::uintmax_t>{}));
        EXPECT_EQ(tree(speakerFolder()), (std::map<std::string, std::string>{}));
    }
}

// The user's speaker models, which a download once wrote (its record says
// so), behind a record too long to be a download's: the record is refused
// whole at once, unread, so the files count as the user's and stay. The same
// record without its excess lets the purge remove them.
TEST_F(HostileHubTest, ARecordLongerThanADownloadsIsRefusedAndItsFolderKept)
{
    struct Case
    {
        const char *name;
        std::string excess;
        bool kept;
    };
    std::string manyNotes;
    for (std::size_t i = 0; i <= DownloadRecord::noteLimit; ++i)
        manyNotes += "D \"n" + std::to_string(i) + "\"\n";
    std::string twentyMegabytes;
    while (twentyMegabytes.size() < 20 * 1000 * 1000)
        twentyMegabytes += "D a\n";
    const std::vector<Case> cases = {
        {"20 MB of notes", twentyMegabytes, true},
        {"one note more than a download makes", manyNotes, true},
        {"a download's record", "", false},
    };
    const std::vector<std::string> files = {"pyannote_segmentation.mlmodelc/coremldata.bin", "pyannote_segmentation.mlmodelc/model.pt",
                                            "wespeaker_v2.mlmodelc/coremldata.bin", "wespeaker_v2.mlmodelc/model.pt"};
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        fs::remove_all(speakerFolder());
        {
            DownloadRecord record(speakerFolder(), DownloadRecord::Keeping::inFolder);
            for (const std::string &file : files) {
                record.makeFolders((speakerFolder() / file).parent_path());
                FileIO::writeFile(speakerFolder() / file, bytesOf("PK damaged archive"));
                record.noteFile(speakerFolder() / file);
            }
        }
        const fs::path recordFile = speakerFolder() / DownloadRecord::fileName;
        FileIO::writeFile(recordFile, bytesOf(stringOf(FileIO::readFile(recordFile, UINT64_MAX)) + test.excess));
        const auto before = tree(speakerFolder());

        const auto start = std::chrono::steady_clock::now();
        const std::size_t written = DownloadRecord(speakerFolder(), DownloadRecord::Keeping::inFolder).writtenCount();
        EXPECT_LT(std::chrono::steady_clock::now() - start, timeForLiveProgram(500ms));
        EXPECT_EQ(written, test.kept ? 0u : files.size());

        const std::string error = errorOf([&] { fetchSpeakerModels(); });
        if (test.kept) {
            EXPECT_EQ(tree(speakerFolder()), before);
            EXPECT_NE(error.find("Lumora did not download it, so the folder is kept as it is"), std::string::npos) << error;
        } else {
            for (const std::string &file : files)
                EXPECT_FALSE(fs::exists(speakerFolder() / file)) << file;
        }
    }
}

// A record that cannot be written (a folder stands at its path) fails the
// download as it starts to write, and what it wrote goes: for the speaker
// models in their folder, for a speech model in the download tree.
TEST_F(HostileHubTest, ARecordThatCannotBeWrittenFailsTheDownloadAndLeavesNothing)
{
    m_hub.setSpeakerShape("fine");
    fs::create_directories(speakerFolder() / DownloadRecord::fileName);
    const std::string speaker = errorOf([&] { fetchSpeakerModels(); });
    EXPECT_NE(speaker.find(DownloadRecord::fileName), std::string::npos) << speaker;
    EXPECT_EQ(tree(speakerFolder()), (std::map<std::string, std::string>{{DownloadRecord::fileName, "<folder>"}}));

    UserDefaults defaults((m_root.path() / "defaults.ini").string());
    const ModelManager::Downloader blocked = [](const std::string &modelId, const fs::path &base, const std::string &,
                                                const std::function<void(const Progress &)> &, const StopSignal &) {
        const fs::path folder = base / "models" / "owner" / "repo" / modelId;
        writeSpeechModelFiles(folder);
        fs::create_directories(folder / DownloadRecord::fileName);
        return folder;
    };
    ModelManager manager(dataRoot(), defaults, blocked);
    ASSERT_TRUE(download(manager, "openai_whisper-base.en"));
    const std::string row = manager.downloadError("openai_whisper-base.en").value_or("");
    EXPECT_NE(row.find(DownloadRecord::fileName), std::string::npos) << row;
    EXPECT_EQ(manager.folderState("openai_whisper-base.en"), ModelManager::FolderState::missing);
    EXPECT_EQ(tree(ModelManager::modelsDirectory(dataRoot())), (std::map<std::string, std::string>{}));
}
