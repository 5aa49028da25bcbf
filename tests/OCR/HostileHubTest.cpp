// Both model-hub clients (the speech models' and the speaker models') against
// one hub that misbehaves: each misbehaviour ends in a clear error, writes
// nothing outside the cache, and a stalled download stops within 3 s.

#include "SpeechModelTestSupport.h"

#include "OCR/ModelManager.h"
#include "Orvane/Utilities/ModelHubClient.h"
#include "Platform/FileIO.h"
#include "Platform/ModelHubRules.h"
#include "Platform/StopSignal.h"
#include "Platform/UserDefaults.h"
#include "Sonexa/ModelRegistry.h"
#include "Sonexa/Shared/Download/DownloadError.h"
#include "Sonexa/Shared/Download/FileDownloader.h"
#include "Sonexa/Shared/Download/HFClient.h"
#include "Sonexa/Shared/Download/HFTreeLister.h"
#include "Support/HostileHub.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cstdlib>
#include <future>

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
    const ModelManager::Downloader unsized = [](const std::string &modelId, const fs::path &base, const std::string &,
                                                const std::function<void(const Progress &)> &progress,
                                                const StopSignal &cancel) {
        return ModelManager::hubDownload(modelId, base, "hostile/unsized", progress, cancel);
    };
    const fs::path dataRoot = m_root.path() / "data";
    ModelManager manager(dataRoot, defaults, unsized);
    std::optional<std::optional<TranscriptionEngineError>> ended;
    manager.downloadModel("openai_whisper-base.en", [&](std::optional<TranscriptionEngineError> error) { ended = error; });
    ASSERT_TRUE(waitUntil([&] { return ended.has_value(); }, 30s));
    ASSERT_TRUE(ended->has_value());
    EXPECT_EQ((*ended)->kind(), TranscriptionEngineError::Kind::modelDownloadFailed);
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
    EXPECT_FALSE(fs::exists(partial));
    ASSERT_FALSE(m_hub.log().empty());
    EXPECT_EQ(m_hub.log().back().range, "bytes=400-");

    // With retries the file is fetched whole instead, and it has the listed content.
    leaveOlderPart();
    const RemoteFile listed = speakerListing("hostile/changed").at(0);
    EXPECT_EQ(listed.sha256, HostileHub::sha256Hex(m_hub.currentContent));
    FileDownloader::ensure(listed, "hostile/changed", destination);
    EXPECT_EQ(stringOf(FileIO::readFile(destination)), m_hub.currentContent);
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
        EXPECT_TRUE(waitUntil([&] { return fileRequests() > 0; }, 5s));
        const auto start = std::chrono::steady_clock::now();
        cancel.request();
        EXPECT_EQ(running.wait_for(3s), std::future_status::ready);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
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
    const ModelManager::Downloader trickle = [](const std::string &modelId, const fs::path &base, const std::string &,
                                                const std::function<void(const Progress &)> &progress,
                                                const StopSignal &cancel) {
        return ModelManager::hubDownload(modelId, base, "hostile/trickle", progress, cancel);
    };
    const fs::path dataRoot = m_root.path() / "data";
    auto manager = std::make_unique<ModelManager>(dataRoot, defaults, trickle);

    // Cancelled by the user: the download ends through its completion, as cancelled.
    std::optional<std::optional<TranscriptionEngineError>> ended;
    manager->downloadModel("openai_whisper-base.en", [&](std::optional<TranscriptionEngineError> error) { ended = error; });
    ASSERT_TRUE(waitUntil([&] { return fileRequests() > 0; }, 5s));
    manager->cancelDownload();
    ASSERT_TRUE(waitUntil([&] { return ended.has_value(); }, 3s));
    ASSERT_TRUE(ended->has_value());
    EXPECT_EQ((*ended)->kind(), TranscriptionEngineError::Kind::cancelled);
    EXPECT_FALSE(manager->isDownloading());

    // Quit during a download: the catalogue goes within 3 s.
    manager->downloadModel("openai_whisper-base.en");
    ASSERT_TRUE(waitUntil([&] { return fileRequests() > 1; }, 5s));
    const auto start = std::chrono::steady_clock::now();
    manager.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // What the worker posted for the gone catalogue is dropped here, not left to the next test.
    QCoreApplication::sendPostedEvents();

    for (const auto &[path, size] : filesWritten())
        EXPECT_EQ(path.find(".incomplete"), std::string::npos) << path;
}
