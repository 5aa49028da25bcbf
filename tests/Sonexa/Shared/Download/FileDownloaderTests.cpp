#include "HubTestSupport.h"
#include "Sonexa/SonexaTestSupport.h"
#include "Support/FakeHub.h"

#include "Platform/Core/FileIO.h"
#include "Sonexa/Shared/Download/DownloadError.h"
#include "Sonexa/Shared/Download/FileDownloader.h"
#include "Sonexa/Shared/Download/RetryPolicy.h"
#include "Sonexa/Shared/MLModelConfigurationUtils.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace {

const std::string repo = "SonexaLabs/speaker-diarization-coreml";
const std::string weights = "wespeaker_v2.mlmodelc/weights/weight.bin";

std::string pattern(std::size_t size, int seed = 0)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + static_cast<std::size_t>(seed)) % 251);
    return bytes;
}

std::string contentOf(const fs::path &path)
{
    return stringOf(FileIO::readFile(path, UINT64_MAX));
}

class FileDownloaderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        environment.set("XDG_DATA_HOME", support.path().string());
        ModelRegistry::setBaseURL(hub.baseURL());
    }

    fs::path destination(const std::string &path = weights) const
    {
        return MLModelConfigurationUtils::defaultModelsDirectory(Repo::Case::diarizer) / path;
    }
    fs::path partial(const std::string &path = weights) const { return destination(path).string() + ".partial"; }
    fs::path validator(const std::string &path = weights) const { return partial(path).string() + ".etag"; }

    // Without a progress floor: the test clock jumps over a back-off wait at
    // once, which the floor would count as a wait without a byte.
    DownloadContext context() { return DownloadContext{nullptr, &clock, std::nullopt}; }

    FileDownloader::Outcome ensure(const RemoteFile &file, FileDownloader::EnsureOptions options = {})
    {
        options.blockedPaths = FileDownloader::BlockedPaths::recover;
        return FileDownloader::ensure(file, repo, destination(file.path), options, context());
    }

    // One attempt without retries, for looking at what an attempt leaves behind.
    void downloadOnce(const std::string &path, std::int64_t expectedSize)
    {
        FileDownloader::DownloadOptions options;
        options.expectedSize = expectedSize;
        options.partialFile = partial(path);
        options.retries = {1, 1.0};
        fs::create_directories(destination(path).parent_path());
        FileDownloader::download(HFClient::makeRequest(ModelRegistry::resolveModel(repo, path)), path, options,
                                 context());
    }

    void leavePartial(const std::string &bytes, const std::optional<std::string> &validatorText,
                      const std::string &path = weights)
    {
        fs::create_directories(destination(path).parent_path());
        FileIO::writeFile(partial(path), bytesOf(bytes));
        if (validatorText)
            FileIO::writeFile(validator(path), bytesOf(*validatorText));
    }

    double secondsWaited() const { return std::chrono::duration<double>(clock.steadyNow() - m_start).count(); }

    CleanHubEnvironment environment;
    TemporaryDirectory support;
    ManualClock clock;
    FakeHub hub;
    LogCapture log;

private:
    Clock::SteadyTime m_start = clock.steadyNow();
};

TEST_F(FileDownloaderTest, FetchesIntoPlaceAndLeavesNoSideFiles)
{
    const std::string content = pattern(1000);
    hub.addFile(repo, weights, {content, "\"v1\""});
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    FileDownloader::EnsureOptions options;
    options.onBytes = [&](std::int64_t written, std::int64_t total) { progress.emplace_back(written, total); };

    EXPECT_EQ(ensure({weights, 1000}, options), FileDownloader::Outcome::fetched);
    EXPECT_EQ(contentOf(destination()), content);
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_FALSE(fs::exists(validator()));
    const auto requests = hub.requestsTo(FakeHub::filePath(repo, weights));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Range"), std::nullopt);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), (std::pair<std::int64_t, std::int64_t>{1000, 1000}));
    EXPECT_EQ(secondsWaited(), 0.0);
}

TEST_F(FileDownloaderTest, ExistingDestinationOrEmptyListingSendsNoRequest)
{
    fs::create_directories(destination().parent_path());
    FileIO::writeFile(destination(), {});
    EXPECT_EQ(ensure({weights, 1000}), FileDownloader::Outcome::alreadyPresent);

    HFClient::setOfflineMode(true);
    EXPECT_EQ(ensure({"wespeaker_v2.mlmodelc/empty.bin", 0}), FileDownloader::Outcome::createdEmpty);
    EXPECT_TRUE(fs::is_regular_file(destination("wespeaker_v2.mlmodelc/empty.bin")));
    EXPECT_EQ(fs::file_size(destination("wespeaker_v2.mlmodelc/empty.bin")), 0u);
    EXPECT_TRUE(hub.log().empty());
}

// A file listed larger than its kind may be is refused as listed: nothing
// is asked for, nothing made, whatever already lies at its place.
TEST_F(FileDownloaderTest, AFileListedOverItsLimitIsRefusedUnread)
{
    hub.addFile(repo, "config.json", {"{}"});
    hub.addFile(repo, weights, {pattern(1001)});
    FileDownloader::EnsureOptions options;
    options.weightsByteLimit = 1000;
    const struct
    {
        RemoteFile file;
        std::string reason;
    } cases[] = {
        {{"config.json", 16 * 1024 * 1024 + 1},
         "it lists config.json at 16777217 bytes, more than the 16777216 bytes allowed for it"},
        {{weights, 1001}, "it lists " + weights + " at 1001 bytes, more than the 1000 bytes allowed for it"},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.file.path);
        try {
            ensure(test.file, options);
            ADD_FAILURE() << "no error";
        } catch (const DownloadError &error) {
            EXPECT_EQ(error.kind(), DownloadError::Kind::refusedListing);
            EXPECT_EQ(error.repo(), repo);
            EXPECT_EQ(error.reason(), test.reason);
        }
        EXPECT_FALSE(fs::exists(destination(test.file.path).parent_path()));
    }
    EXPECT_TRUE(hub.log().empty());
}

TEST_F(FileDownloaderTest, FileBlockingTheDestinationsFolderIsReplacedOnlyWhenAskedTo)
{
    hub.addFile(repo, weights, {pattern(200), "\"v1\""});
    const fs::path blocking = destination("wespeaker_v2.mlmodelc");
    fs::create_directories(blocking.parent_path());
    FileIO::writeFile(blocking, bytesOf("stale"));

    FileDownloader::EnsureOptions strict;
    EXPECT_THROW(FileDownloader::ensure({weights, 200}, repo, destination(), strict, context()), FileError);
    EXPECT_TRUE(fs::is_regular_file(blocking));
    EXPECT_TRUE(hub.log().empty());

    EXPECT_EQ(ensure({weights, 200}), FileDownloader::Outcome::fetched);
    EXPECT_EQ(contentOf(destination()), pattern(200));
}

TEST_F(FileDownloaderTest, PartialFileResumesWithARangeGuardedByItsValidator)
{
    const std::string content = pattern(1000);
    hub.addFile(repo, weights, {content, "\"v1\""});
    leavePartial(content.substr(0, 100), "\"v1\"\n");
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    FileDownloader::EnsureOptions options;
    options.onBytes = [&](std::int64_t written, std::int64_t total) { progress.emplace_back(written, total); };

    EXPECT_EQ(ensure({weights, 1000}, options), FileDownloader::Outcome::fetched);
    EXPECT_EQ(contentOf(destination()), content);
    const auto requests = hub.requestsTo(FakeHub::filePath(repo, weights));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Range"), "bytes=100-");
    EXPECT_EQ(requests[0].header("If-Range"), "\"v1\"");
    EXPECT_EQ(requests[0].status, 206);
    EXPECT_EQ(requests[0].bytesSent, 900u);
    ASSERT_FALSE(progress.empty());
    EXPECT_GT(progress.front().first, 100);
    EXPECT_EQ(progress.front().second, 1000);
    EXPECT_EQ(log.starting("Resuming ").size(), 1u);
    EXPECT_TRUE(log.has(AppLogger::Level::info, "Resuming " + weights + " from byte 100 (attempt 1)"));
}

TEST_F(FileDownloaderTest, ChangedFileComesBackWholeAndItsNewValidatorReplacesTheOld)
{
    const std::string content = pattern(1000, 3);
    FakeHub::File file{content, "\"v2\""};
    file.cutAt = 0.6;
    file.cuts = 1;
    hub.addFile(repo, weights, file);
    leavePartial(pattern(100, 9), "\"v1\"");

    try {
        downloadOnce(weights, 1000);
        FAIL() << "the cut body did not fail";
    } catch (const HttpError &error) {
        EXPECT_EQ(error.code(), HttpError::networkConnectionLost);
    }
    EXPECT_EQ(contentOf(partial()), content.substr(0, 600));
    EXPECT_EQ(contentOf(validator()), "\"v2\"");

    EXPECT_EQ(ensure({weights, 1000}), FileDownloader::Outcome::fetched);
    EXPECT_EQ(contentOf(destination()), content);
    const auto requests = hub.requestsTo(FakeHub::filePath(repo, weights));
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].status, 200);
    EXPECT_EQ(requests[1].header("If-Range"), "\"v2\"");
    EXPECT_EQ(requests[1].header("Range"), "bytes=600-");
    EXPECT_EQ(requests[1].bytesSent, 400u);
}

TEST_F(FileDownloaderTest, BodyCutMidwayIsResumedByTheNextAttempt)
{
    const std::string content = pattern(1000);
    FakeHub::File file{content, "\"v1\""};
    file.cutAt = 0.6;
    file.cuts = 1;
    hub.addFile(repo, weights, file);

    EXPECT_EQ(ensure({weights, 1000}), FileDownloader::Outcome::fetched);
    EXPECT_EQ(contentOf(destination()), content);
    const auto requests = hub.requestsTo(FakeHub::filePath(repo, weights));
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].bytesSent, 600u);
    EXPECT_EQ(requests[1].header("Range"), "bytes=600-");
    EXPECT_EQ(requests[1].status, 206);
    EXPECT_EQ(requests[1].bytesSent, 400u);
    EXPECT_EQ(secondsWaited(), 1.0);
}

TEST_F(FileDownloaderTest, RejectedRangeDeletesTheSideFilesAndStartsOver)
{
    const std::string content = pattern(1000);
    hub.addFile(repo, weights, {content, "\"v1\""});
    hub.script(FakeHub::filePath(repo, weights), {{416, "", {}, "text/plain"}});
    leavePartial(content.substr(0, 100), "\"v1\"");

    EXPECT_EQ(ensure({weights, 1000}), FileDownloader::Outcome::fetched);
    EXPECT_EQ(contentOf(destination()), content);
    const auto requests = hub.requestsTo(FakeHub::filePath(repo, weights));
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Range"), "bytes=100-");
    EXPECT_EQ(requests[1].header("Range"), std::nullopt);
    EXPECT_TRUE(log.has(AppLogger::Level::warning,
                        "Download attempt 1 for " + weights + " failed: Downloaded artifact for " + weights +
                            " is invalid (server rejected resume range (416)); refusing to cache it.. Retrying in 1.0s."));
}

TEST_F(FileDownloaderTest, CompletePartialFileIsVerifiedWithoutARequest)
{
    const std::string content = pattern(1000);
    hub.addFile(repo, weights, {content, "\"v1\""});
    leavePartial(content, "\"v1\"");
    EXPECT_EQ(ensure({weights, 1000}), FileDownloader::Outcome::fetched);
    EXPECT_EQ(contentOf(destination()), content);
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_FALSE(fs::exists(validator()));
    EXPECT_TRUE(hub.log().empty());

    // A complete partial file that fails its check is fetched anew, whole.
    const std::string other = "wespeaker_v2.mlmodelc/coremldata.bin";
    const std::string page = "<!DOCTYPE html>" + std::string(85, ' ');
    hub.addFile(repo, other, {pattern(100), "\"v1\""});
    leavePartial(page, "\"v1\"", other);
    EXPECT_EQ(ensure({other, 100}), FileDownloader::Outcome::fetched);
    EXPECT_EQ(contentOf(destination(other)), pattern(100));
    const auto requests = hub.requestsTo(FakeHub::filePath(repo, other));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Range"), std::nullopt);
}

TEST_F(FileDownloaderTest, ValidatorIsAStrongETagElseLastModifiedElseNone)
{
    const std::string lastModified = "Wed, 21 Oct 2015 07:28:00 GMT";
    struct Case
    {
        const char *name;
        std::string etag;
        std::string lastModified;
        std::optional<std::string> stored;
    };
    const std::vector<Case> cases = {
        {"strong ETag", "\"strong\"", lastModified, "\"strong\""},
        {"weak ETag", "W/\"weak\"", lastModified, lastModified},
        {"neither", "", "", std::nullopt},
    };
    int index = 0;
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        const std::string path = "file" + std::to_string(index++) + ".bin";
        FakeHub::File file{pattern(1000), test.etag, test.lastModified};
        file.cutAt = 0.5;
        file.cuts = 1;
        hub.addFile(repo, path, file);
        EXPECT_THROW(downloadOnce(path, 1000), HttpError);
        EXPECT_EQ(fs::file_size(partial(path)), 500u);
        if (test.stored) {
            EXPECT_EQ(contentOf(validator(path)), *test.stored);
        } else {
            EXPECT_FALSE(fs::exists(validator(path)));
        }

        EXPECT_EQ(ensure({path, 1000}), FileDownloader::Outcome::fetched);
        EXPECT_EQ(contentOf(destination(path)), pattern(1000));
        const auto requests = hub.requestsTo(FakeHub::filePath(repo, path));
        ASSERT_EQ(requests.size(), 2u);
        // Without a validator the partial file is dropped before the request.
        EXPECT_EQ(requests[1].header("If-Range"), test.stored);
        EXPECT_EQ(requests[1].header("Range"), test.stored ? std::optional<std::string>("bytes=500-") : std::nullopt);
    }
}

TEST_F(FileDownloaderTest, WrongFilesAreRefusedDeletedAndRetried)
{
    struct Case
    {
        const char *name;
        FakeHub::File file;
        std::int64_t listedSize;
        std::string reason;
    };
    const std::string page = "<!DOCTYPE html><html><body>Too many requests</body></html>";
    FakeHub::File typedPage{page, "\"p\""};
    typedPage.contentType = "text/html; charset=utf-8";
    const std::vector<Case> cases = {
        {"HTML content type", typedPage, -1, "server returned Content-Type: text/html; charset=utf-8"},
        {"HTML body", {"\n" + page, "\"p\""}, -1, "response body begins with HTML markup"},
        {"size mismatch", {pattern(999), "\"p\""}, 1000, "size mismatch (expected 1000 bytes, got 999)"},
    };
    int index = 0;
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        const std::string path = "wrong" + std::to_string(index++) + ".bin";
        hub.addFile(repo, path, test.file);
        try {
            ensure({path, test.listedSize});
            ADD_FAILURE() << "no error";
        } catch (const DownloadError &error) {
            EXPECT_EQ(error.kind(), DownloadError::Kind::invalidArtifact);
            EXPECT_EQ(error.reason(), test.reason);
        }
        EXPECT_EQ(hub.requestsTo(FakeHub::filePath(repo, path)).size(), 4u);
        EXPECT_FALSE(fs::exists(partial(path)));
        EXPECT_FALSE(fs::exists(validator(path)));
        EXPECT_FALSE(fs::exists(destination(path)));
    }
}

TEST_F(FileDownloaderTest, RateLimitsBackOffOrWaitForTheServerUpToThirtySeconds)
{
    struct Case
    {
        const char *name;
        std::vector<FakeHub::Answer> answers;
        bool succeeds;
        double waited;
        std::vector<std::string> delays;
    };
    const FakeHub::Answer plain{429, "slow down", {}, "text/plain"};
    const FakeHub::Answer ten{429, "slow down", {{"Retry-After", "10"}}, "text/plain"};
    const FakeHub::Answer hour{503, "busy", {{"Retry-After", "3600"}}, "text/plain"};
    const std::vector<Case> cases = {
        {"no hint", {plain, plain, plain, plain}, false, 7.0, {"1.0s.", "2.0s.", "4.0s."}},
        {"Retry-After 10", {ten}, true, 10.0, {"10.0s (server Retry-After)."}},
        {"Retry-After 3600", {hour}, true, 30.0, {"30.0s (server Retry-After)."}},
    };
    int index = 0;
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        const std::string path = "limited" + std::to_string(index++) + ".bin";
        hub.addFile(repo, path, {pattern(100), "\"v\""});
        hub.script(FakeHub::filePath(repo, path), test.answers);
        log.clear();
        const Clock::SteadyTime before = clock.steadyNow();
        if (test.succeeds) {
            EXPECT_EQ(ensure({path, 100}), FileDownloader::Outcome::fetched);
        } else {
            try {
                ensure({path, 100});
                ADD_FAILURE() << "no error";
            } catch (const DownloadError &error) {
                EXPECT_EQ(error.kind(), DownloadError::Kind::rateLimited);
                EXPECT_EQ(std::string(error.what()), "Hugging Face rate limit encountered: Rate limited while "
                                                     "downloading " + path + " (HTTP 429)");
            }
        }
        EXPECT_EQ(std::chrono::duration<double>(clock.steadyNow() - before).count(), test.waited);
        EXPECT_EQ(hub.requestsTo(FakeHub::filePath(repo, path)).size(), test.succeeds ? test.answers.size() + 1 : 4u);
        std::vector<std::string> delays;
        for (const AppLogger::Line &line : log.starting("Download attempt "))
            delays.push_back(line.message.substr(line.message.find("Retrying in ") + 12));
        EXPECT_EQ(delays, test.delays);
    }
}

TEST_F(FileDownloaderTest, MissingFileFailsAfterOneAttempt)
{
    try {
        ensure({"missing.bin", 10});
        FAIL() << "no error";
    } catch (const DownloadError &error) {
        EXPECT_EQ(error.kind(), DownloadError::Kind::downloadFailed);
        EXPECT_EQ(std::string(error.what()),
                  "Failed to download missing.bin: The operation couldn't be completed. (HTTP error 404.)");
        ASSERT_TRUE(error.underlying());
        EXPECT_EQ(error.underlying()->domain(), PlatformError::httpDomain);
        EXPECT_EQ(error.underlying()->code(), 404);
    }
    EXPECT_EQ(hub.requestsTo(FakeHub::filePath(repo, "missing.bin")).size(), 1u);
    EXPECT_EQ(secondsWaited(), 0.0);
}

// A failed download carries the cause that tells its caller whether trying
// again later may help: a hub that is down or answers what may pass is the
// remote's, an answer that refuses the file for good and offline mode are the
// content's, a stop asked for is a cancellation.
TEST_F(FileDownloaderTest, AFailedDownloadCarriesTheCauseThatSaysWhetherToTryAgain)
{
    enum class Setting { online, hubDown, offline, stopped };
    struct Case
    {
        const char *name;
        std::vector<FakeHub::Answer> answers; // each attempt's, before the file itself
        std::int64_t listedSize;
        Setting setting;
        FailureCause cause;
    };
    const auto answered = [](int status) { return std::vector<FakeHub::Answer>(4, {status, "no", {}, "text/plain"}); };
    const std::vector<Case> cases = {
        {"not found", answered(404), 100, Setting::online, FailureCause::content},
        {"forbidden", answered(403), 100, Setting::online, FailureCause::content},
        {"server error", answered(503), 100, Setting::online, FailureCause::remote},
        {"rate limited", answered(429), 100, Setting::online, FailureCause::remote},
        {"wrong size", {}, 101, Setting::online, FailureCause::remote},
        {"hub down", {}, 100, Setting::hubDown, FailureCause::remote},
        {"offline mode", {}, 100, Setting::offline, FailureCause::content},
        {"stopped", {}, 100, Setting::stopped, FailureCause::cancelled},
    };
    int index = 0;
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        const std::string path = "failing" + std::to_string(index++) + ".bin";
        hub.addFile(repo, path, {pattern(100), "\"v\""});
        hub.script(FakeHub::filePath(repo, path), test.answers);
        if (test.setting == Setting::hubDown)
            hub.goDown();
        HFClient::setOfflineMode(test.setting == Setting::offline);
        StopSignal stop;
        if (test.setting == Setting::stopped)
            stop.request();
        FileDownloader::EnsureOptions options;
        options.blockedPaths = FileDownloader::BlockedPaths::recover;
        std::exception_ptr failure;
        try {
            FileDownloader::ensure({path, test.listedSize}, repo, destination(path), options,
                                   DownloadContext{&stop, &clock, std::nullopt});
        } catch (...) {
            failure = std::current_exception();
        }
        hub.comeBack();
        HFClient::setOfflineMode(false);
        ASSERT_TRUE(failure) << "the download succeeded";
        EXPECT_EQ(knownCauseOf(failure), test.cause);
        EXPECT_FALSE(fs::exists(destination(path)));
    }
}

TEST_F(FileDownloaderTest, CancellingMidTransferKeepsTheSideFilesForTheNextEnsure)
{
    const std::string content = pattern(4 * 1024 * 1024);
    FakeHub::File file{content, "\"v1\""};
    file.pace = std::chrono::milliseconds(10);
    hub.addFile(repo, weights, file);
    StopSignal cancel;
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            FileDownloader::EnsureOptions options;
            options.blockedPaths = FileDownloader::BlockedPaths::recover;
            FileDownloader::ensure({weights, static_cast<std::int64_t>(content.size())}, repo, destination(), options,
                                   DownloadContext{&cancel, &clock});
        } catch (...) {
            failure = std::current_exception();
        }
    });
    ASSERT_TRUE(waitUntil([&] { return fs::exists(partial()) && fs::file_size(partial()) >= 64 * 1024; }));
    const auto cancelled = std::chrono::steady_clock::now();
    cancel.request();
    worker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(1));
    ASSERT_TRUE(failure);
    EXPECT_TRUE(RetryPolicy::isCancellation(failure));
    EXPECT_FALSE(RetryPolicy::isRetryable(failure));
    const auto kept = fs::file_size(partial());
    EXPECT_LT(kept, content.size());
    EXPECT_EQ(contentOf(validator()), "\"v1\"");
    EXPECT_FALSE(fs::exists(destination()));

    hub.setPace(repo, weights, std::chrono::milliseconds(0));
    EXPECT_EQ(ensure({weights, static_cast<std::int64_t>(content.size())}), FileDownloader::Outcome::fetched);
    EXPECT_EQ(contentOf(destination()), content);
    const auto requests = hub.requestsTo(FakeHub::filePath(repo, weights));
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("Range"), "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(requests[1].bytesSent, content.size() - kept);
}

TEST_F(FileDownloaderTest, TokenReachesTheHubButNotARedirectToAnotherPort)
{
    environment.set("HF_TOKEN", "secret-token");
    FakeHub mirror;
    const std::string content = pattern(500);
    mirror.addFile(repo, weights, {content, "\"v1\""});
    hub.script(FakeHub::filePath(repo, weights),
               {{302, "", {{"Location", mirror.baseURL() + FakeHub::filePath(repo, weights)}}, "text/plain"}});

    EXPECT_EQ(ensure({weights, 500}), FileDownloader::Outcome::fetched);
    EXPECT_EQ(contentOf(destination()), content);
    ASSERT_EQ(hub.log().size(), 1u);
    EXPECT_EQ(hub.log()[0].header("Authorization"), "Bearer secret-token");
    ASSERT_EQ(mirror.log().size(), 1u);
    EXPECT_EQ(mirror.log()[0].header("Authorization"), std::nullopt);
}

TEST_F(FileDownloaderTest, ProxiesComeFromTheSessionNeverFromCurlsEnvironment)
{
    const std::string content = pattern(300);
    hub.addFile(repo, weights, {content, "\"v1\""});
    // Nothing listens on port 9; curl reading this itself would fail the download.
    environment.set("http_proxy", "http://127.0.0.1:9");
    FileDownloader::EnsureOptions direct;
    direct.configuration = HubSession{};
    EXPECT_EQ(ensure({weights, 300}, direct), FileDownloader::Outcome::fetched);

    // Through the session's HTTP proxy, which is the fake hub itself here.
    ModelRegistry::setBaseURL("http://models.invalid");
    FileDownloader::EnsureOptions proxied;
    proxied.configuration = HubSession{
        ModelRegistry::ProxySettings{std::nullopt, ModelRegistry::ProxyEndpoint{"127.0.0.1", hub.port()}}};
    const std::string other = "wespeaker_v2.mlmodelc/coremldata.bin";
    EXPECT_THROW(ensure({other, 10}, proxied), DownloadError);
    ASSERT_EQ(hub.log().size(), 2u);
    EXPECT_EQ(hub.log()[1].target, "http://models.invalid" + FakeHub::filePath(repo, other));
}

TEST_F(FileDownloaderTest, OfflineModeBlocksTheDownload)
{
    HFClient::setOfflineMode(true);
    try {
        ensure({weights, 10});
        FAIL() << "no error";
    } catch (const DownloadError &error) {
        EXPECT_EQ(std::string(error.what()), "Sonexa offline mode: download(" + weights + ") blocked");
    }
    EXPECT_TRUE(hub.log().empty());
}

TEST_F(FileDownloaderTest, FetchDataReturnsSmallFilesWhole)
{
    hub.addFile(repo, "config.json", {R"({"a":1})", "\"c\"", "", "application/json"});
    const std::string url = ModelRegistry::resolveModel(repo, "config.json");
    EXPECT_EQ(FileDownloader::fetchData(url, "config.json", {4, 1.0}, std::nullopt, context()), R"({"a":1})");
    EXPECT_THROW(FileDownloader::fetchData(ModelRegistry::resolveModel(repo, "absent.json"), "absent.json", {4, 1.0},
                                           std::nullopt, context()),
                 DownloadError);
    EXPECT_EQ(hub.requestsTo(FakeHub::filePath(repo, "absent.json")).size(), 1u);
}

// Side files planted in the model's folder (by anything that can write there)
// never lead the download outside it nor hold it up: a partial file that is a
// link or a FIFO is removed and the download starts anew, said once in the
// log; a validator that is a link, a second name of the user's file, a FIFO
// or far too long counts as none, and what it leads to is never sent. A
// partial file that is a second name of the user's file is dropped by that
// name alone: the user's file keeps its bytes and its one name. A
// FIFO that were waited on would hang the test.
TEST_F(FileDownloaderTest, PlantedSideFilesAreNeverFollowedNorWaitedOn)
{
    const fs::path outside = support.path() / "outside";
    const fs::path userFile = outside / "user.txt";
    struct Case
    {
        const char *name;
        // Plants the side files.
        std::function<void()> plant;
        // Whether the log says that a planted partial file was dropped.
        bool saysAnew;
    };
    const auto fifo = [](const fs::path &path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); };
    const std::string part = pattern(100);
    const std::vector<Case> cases = {
        {"partial: link to a user's file", [&] {
             fs::create_symlink(userFile, partial());
             FileIO::writeFile(validator(), bytesOf("\"v1\""));
         }, true},
        {"partial: dangling link", [&] {
             fs::create_symlink(outside / "made.bin", partial());
             FileIO::writeFile(validator(), bytesOf("\"v1\""));
         }, true},
        {"partial: hard link to a user's file", [&] {
             fs::create_hard_link(userFile, partial());
             FileIO::writeFile(validator(), bytesOf("\"v1\""));
         }, true},
        {"partial: FIFO", [&] {
             fifo(partial());
             FileIO::writeFile(validator(), bytesOf("\"v1\""));
         }, true},
        {"validator: link to a user's file", [&] {
             FileIO::writeFile(partial(), bytesOf(part));
             fs::create_symlink(userFile, validator());
         }, false},
        {"validator: hard link to a user's one-line file", [&] {
             FileIO::writeFile(partial(), bytesOf(part));
             fs::create_hard_link(userFile, validator());
         }, false},
        {"validator: link to /dev/zero", [&] {
             FileIO::writeFile(partial(), bytesOf(part));
             fs::create_symlink("/dev/zero", validator());
         }, false},
        {"validator: FIFO", [&] {
             FileIO::writeFile(partial(), bytesOf(part));
             fifo(validator());
         }, false},
        {"validator: 20 MB", [&] {
             FileIO::writeFile(partial(), bytesOf(part));
             FileIO::writeFile(validator(), bytesOf("\"v1\"" + std::string(20 * 1024 * 1024, ' ')));
         }, false},
    };
    const std::string content = pattern(1000);
    hub.addFile(repo, weights, {content, "\"v1\""});
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        fs::remove_all(outside);
        fs::remove_all(destination().parent_path());
        fs::create_directories(outside);
        fs::create_directories(destination().parent_path());
        FileIO::writeFile(userFile, bytesOf("the user's own file"));
        test.plant();
        log.clear();
        const std::size_t before = hub.requestsTo(FakeHub::filePath(repo, weights)).size();

        EXPECT_EQ(ensure({weights, 1000}), FileDownloader::Outcome::fetched);
        EXPECT_FALSE(fs::is_symlink(destination()));
        EXPECT_EQ(contentOf(destination()), content);
        EXPECT_FALSE(fs::exists(fs::symlink_status(partial())));
        EXPECT_FALSE(fs::exists(fs::symlink_status(validator())));
        EXPECT_EQ(contentOf(userFile), "the user's own file");
        EXPECT_EQ(fs::hard_link_count(userFile), 1u);
        EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
        // Nothing planted is resumed from, nor sent, nor said.
        const auto requests = hub.requestsTo(FakeHub::filePath(repo, weights));
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().header("Range"), std::nullopt);
        EXPECT_EQ(requests.back().header("If-Range"), std::nullopt);
        const std::vector<AppLogger::Line> lines = log.lines();
        for (const AppLogger::Line &line : lines)
            EXPECT_EQ(line.message.find("the user's own file"), std::string::npos) << line.message;
        const auto anew = std::count_if(lines.begin(), lines.end(), [](const AppLogger::Line &line) {
            return line.message.find(" is downloaded anew") != std::string::npos;
        });
        EXPECT_EQ(anew, test.saysAnew ? 1 : 0);
    }
}

} // namespace
