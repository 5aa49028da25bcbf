#include "App/AppConfigManager.h"
#include "AppConfigTestServer.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/StopSignal.h"
#include "Platform/Core/UserDefaults.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <QUrl>

#include <cstdlib>
#include <memory>

using Case = AppUpdateStatus::Case;

namespace {

// A manager on a private settings file, a manual clock and a local service.
class AppConfigFixture : public ::testing::Test
{
protected:
    AppConfigFixture()
        : m_application(m_argc, m_argv), m_defaults((m_folder.path() / "defaults.ini").string())
    {
    }

    std::unique_ptr<AppConfigManager> makeManager(std::string version = "1.2.0")
    {
        AppConfigManager::Environment environment;
        environment.defaults = &m_defaults;
        environment.clock = &m_clock;
        environment.client = BackendClient{m_server.baseURL(), m_timeout};
        environment.currentVersion = std::move(version);
        environment.openURL = [this](const QUrl &url) { m_opened.push_back(url.toString().toStdString()); };
        return std::make_unique<AppConfigManager>(std::move(environment));
    }

    // Runs the main loop until `start` calls back, as the popover's awaiting task would.
    static void runUntilDone(const std::function<void(std::function<void()>)> &start)
    {
        QEventLoop loop;
        bool finished = false;
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        start([&] {
            finished = true;
            loop.quit();
        });
        if (!finished)
            loop.exec();
        ASSERT_TRUE(finished) << "the check never ended";
    }

    void check(AppConfigManager &manager)
    {
        runUntilDone([&](std::function<void()> done) { manager.checkForUpdates(std::move(done)); });
    }

    double now() const { return std::chrono::duration<double>(m_clock.now().time_since_epoch()).count(); }

    // A cache as a good answer an hour ago would have left it.
    void seedCache()
    {
        m_defaults.set(AppConfigManager::lastCheckTimestampKey, now() - 3600);
        m_defaults.set(AppConfigManager::cachedLatestVersionKey, "2.0");
        m_defaults.set(AppConfigManager::cachedDownloadURLKey, "https://example.test/old");
        m_defaults.set(AppConfigManager::cachedReleaseNotesKey, "old notes");
        m_defaults.set(AppConfigManager::cachedForceUpdateBelowKey, "0.0");
        m_defaults.set(AppConfigManager::cachedSuspendAllKey, false);
        m_defaults.set(AppConfigManager::cachedSuspendMessageKey, "");
    }

    std::vector<std::string> cacheSnapshot() const
    {
        return {std::to_string(m_defaults.doubleValue(AppConfigManager::lastCheckTimestampKey, -1)),
                m_defaults.string(AppConfigManager::cachedLatestVersionKey).value_or("<absent>"),
                m_defaults.string(AppConfigManager::cachedDownloadURLKey).value_or("<absent>"),
                m_defaults.string(AppConfigManager::cachedReleaseNotesKey).value_or("<absent>"),
                m_defaults.string(AppConfigManager::cachedForceUpdateBelowKey).value_or("<absent>"),
                m_defaults.string(AppConfigManager::cachedSuspendAllKey).value_or("<absent>"),
                m_defaults.string(AppConfigManager::cachedSuspendMessageKey).value_or("<absent>")};
    }

    int m_argc = 1;
    char m_name[8] = "tests";
    char *m_argv[2] = {m_name, nullptr};
    QCoreApplication m_application;
    TemporaryDirectory m_folder;
    UserDefaults m_defaults;
    ManualClock m_clock;
    AppConfigTestServer m_server;
    std::vector<std::string> m_opened;
    // Far beyond what a local answer takes, so that a busy machine never turns
    // an answer into a time-out; zero is no deadline at all.
    std::chrono::milliseconds m_timeout = std::chrono::seconds(10);
};

} // namespace

TEST_F(AppConfigFixture, GoodAnswersDecideByTheirFlagsInOrder)
{
    struct Row
    {
        const char *answer;
        AppUpdateStatus expected;
    };
    const std::vector<Row> rows = {
        {R"({"ok":true,"suspend_all":true,"force_update":true,"latest_version":"9.0"})",
         AppUpdateStatus::suspended("Lumora is temporarily unavailable. Please try again later.")},
        {R"({"ok":true,"suspend_all":true,"suspend_message":"Down for maintenance"})",
         AppUpdateStatus::suspended("Down for maintenance")},
        {R"({"ok":true,"force_update":true,"update_available":true,"latest_version":"1.2.0","download_url":"https://d"})",
         AppUpdateStatus::forceUpdate("1.2.0", "https://d", "A critical update is required to continue using Lumora.")},
        {R"({"ok":true,"update_available":true,"latest_version":"1.3","download_url":"https://d","release_notes":"n"})",
         AppUpdateStatus::updateAvailable("1.3", "https://d", "n")},
        {R"({"ok":true,"update_available":true})", AppUpdateStatus::updateAvailable("0.0", "", "")},
        // Flags decide alone: a newer version without the flag is no update now.
        {R"({"ok":true,"update_available":false,"latest_version":"7.0"})", AppUpdateStatus::upToDate()},
        // Members of the wrong type count as absent.
        {R"({"ok":true,"update_available":"yes","suspend_all":1,"latest_version":3})", AppUpdateStatus::upToDate()},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.answer);
        m_server.answer(200, row.answer);
        auto manager = makeManager();
        check(*manager);
        EXPECT_EQ(manager->status(), row.expected);
        EXPECT_FALSE(manager->isChecking());
    }
}

TEST_F(AppConfigFixture, GoodAnswerWritesTheWholeCacheAndSendsTheVersion)
{
    m_server.answer(200, R"({"ok":true,"update_available":true,"latest_version":"1.3.0","download_url":"https://d/x",)"
                         R"("release_notes":"notes","force_update_below":"1.1","suspend_message":"m"})");
    auto manager = makeManager();
    check(*manager);

    EXPECT_DOUBLE_EQ(m_defaults.doubleValue(AppConfigManager::lastCheckTimestampKey), now());
    EXPECT_EQ(m_defaults.string(AppConfigManager::cachedLatestVersionKey), "1.3.0");
    EXPECT_EQ(m_defaults.string(AppConfigManager::cachedDownloadURLKey), "https://d/x");
    EXPECT_EQ(m_defaults.string(AppConfigManager::cachedReleaseNotesKey), "notes");
    EXPECT_EQ(m_defaults.string(AppConfigManager::cachedForceUpdateBelowKey), "1.1");
    EXPECT_FALSE(m_defaults.boolValue(AppConfigManager::cachedSuspendAllKey, true));
    EXPECT_EQ(m_defaults.string(AppConfigManager::cachedSuspendMessageKey), "m");
    EXPECT_EQ(manager->latestVersion(), "1.3.0");
    EXPECT_EQ(manager->downloadURL(), "https://d/x");
    EXPECT_EQ(manager->releaseNotes(), "notes");

    const auto seen = m_server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/v1/app/config");
    EXPECT_EQ(seen[0].contentType, "application/json");
    EXPECT_EQ(seen[0].body, R"({"version":"1.2.0"})");

    // Absent members are cached with their defaults.
    m_server.answer(200, R"({"ok":true})");
    check(*manager);
    EXPECT_EQ(m_defaults.string(AppConfigManager::cachedLatestVersionKey), "0.0");
    EXPECT_EQ(m_defaults.string(AppConfigManager::cachedForceUpdateBelowKey), "0.0");
    EXPECT_EQ(m_defaults.string(AppConfigManager::cachedDownloadURLKey), "");
}

TEST_F(AppConfigFixture, FailedChecksKeepTheCacheAndFallBackToIt)
{
    struct Row
    {
        const char *name;
        int status;
        const char *body;
        bool printsError;
    };
    const std::vector<Row> rows = {
        {"ok false", 200, R"({"ok":false,"error":"nope","suspend_all":true})", false},
        {"ok absent", 200, R"({"update_available":true,"latest_version":"9.0"})", false},
        {"ok not a Boolean", 200, R"({"ok":"true","suspend_all":true})", false},
        {"HTTP 500 with a JSON error", 500, R"({"error":"boom"})", false},
        {"HTTP 500 with a page", 500, "<html>Internal Server Error</html>", true},
        {"array", 200, R"([{"ok":true}])", false},
        {"number", 200, "42", false},
        {"empty body", 200, "", true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        seedCache();
        const auto before = cacheSnapshot();
        m_server.answer(row.status, row.body);
        ConsoleCapture console;
        auto manager = makeManager();
        check(*manager);
        EXPECT_EQ(cacheSnapshot(), before);
        EXPECT_EQ(manager->status(), AppUpdateStatus::updateAvailable("2.0", "https://example.test/old", "old notes"));
        EXPECT_EQ(console.linesStartingWith("App config check error: ").size(), row.printsError ? 1u : 0u);
        EXPECT_FALSE(manager->isChecking());
    }
}

// Without a network every start ends its check this way: the line says what
// was asked and that Lumora goes on offline, not that something is broken.
TEST_F(AppConfigFixture, AServiceOutOfReachFallsBackToTheCacheAndSaysLumoraWorksOffline)
{
    struct Row
    {
        const char *name;
        std::string baseURL; // the local service, which holds its answer, when empty
        const char *cause;   // in the line's words
    };
    const std::vector<Row> rows = {
        {"no answer in time", "", "timed out"},
        // Nothing listens on port 1.
        {"nothing listening", "http://127.0.0.1:1", "Could not connect"},
        // No name below .invalid resolves, with a network or without.
        {"no such host", "http://lumora-config.invalid", "hostname could not be found"},
    };
    m_server.holdAnswers();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        seedCache();
        m_defaults.set(AppConfigManager::cachedSuspendAllKey, true);
        const auto before = cacheSnapshot();
        AppConfigManager::Environment environment;
        environment.defaults = &m_defaults;
        environment.clock = &m_clock;
        const std::string baseURL = row.baseURL.empty() ? m_server.baseURL() : row.baseURL;
        environment.client = BackendClient{baseURL, std::chrono::milliseconds(1000)};
        environment.currentVersion = "1.2.0";
        AppConfigManager manager(std::move(environment));
        ConsoleCapture console;
        check(manager);
        EXPECT_EQ(cacheSnapshot(), before);
        EXPECT_EQ(manager.status(), AppUpdateStatus::suspended("Lumora is temporarily unavailable."));
        EXPECT_TRUE(console.linesStartingWith("App config check error: ").empty());
        const auto said = console.linesStartingWith("App config check: ");
        ASSERT_EQ(said.size(), 1u);
        EXPECT_EQ(said[0].rfind("App config check: the update and availability service (" + baseURL +
                                    ") could not be reached (",
                                0),
                  0u)
            << said[0];
        EXPECT_NE(said[0].find(row.cause), std::string::npos) << said[0];
        EXPECT_NE(said[0].find("); Lumora works offline and asks again at the next start."), std::string::npos)
            << said[0];
    }
}

// A service that began to answer was reached: when it then stops sending or
// closes the connection, the line says the service failed, not that it is out of reach.
TEST_F(AppConfigFixture, AServiceThatBeganToAnswerAndThenFailedIsSaidAsAnError)
{
    struct Row
    {
        const char *name;
        bool closes; // else it stops sending until the client gives up
        const char *cause;
    };
    const std::vector<Row> rows = {
        {"stops sending", false, "The request timed out."},
        {"closes the connection", true, "The network connection was lost."},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        StopSignal released;
        LocalHttpServer service;
        service.server().Post(R"(/.*)", [&](const httplib::Request &, httplib::Response &response) {
            response.set_content_provider(1000, "application/json",
                                          [&](size_t offset, size_t, httplib::DataSink &sink) {
                                              if (offset == 0)
                                                  return sink.write(R"({"ok":true,)", 11);
                                              if (!row.closes)
                                                  released.sleepFor(Clock::system(), std::chrono::seconds(20));
                                              return false;
                                          });
        });
        service.start();
        seedCache();
        const auto before = cacheSnapshot();
        AppConfigManager::Environment environment;
        environment.defaults = &m_defaults;
        environment.clock = &m_clock;
        environment.client = BackendClient{service.baseURL(), std::chrono::milliseconds(2000)};
        environment.currentVersion = "1.2.0";
        AppConfigManager manager(std::move(environment));
        ConsoleCapture console;
        check(manager);
        released.request();
        service.stop();

        EXPECT_EQ(cacheSnapshot(), before);
        EXPECT_EQ(manager.status(), AppUpdateStatus::updateAvailable("2.0", "https://example.test/old", "old notes"));
        EXPECT_EQ(console.linesStartingWith("App config check: ").size(), 0u);
        const auto said = console.linesStartingWith("App config check error: ");
        ASSERT_EQ(said.size(), 1u);
        EXPECT_EQ(said[0], "App config check error: the update and availability service (" + service.baseURL() +
                               ") began to answer, then: " + row.cause);
    }
}

TEST_F(AppConfigFixture, LaunchAsksOnlyWhenTheLastGoodAnswerIsSixHoursOld)
{
    struct Row
    {
        const char *name;
        std::optional<double> age;
        bool asks;
    };
    const std::vector<Row> rows = {
        {"first launch", std::nullopt, true},
        {"21599 seconds", 21599, false},
        {"21600 seconds", 21600, true},
        {"clock set back", -500, false},
    };
    m_server.answer(200, R"({"ok":true,"update_available":true,"latest_version":"5.0"})");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        m_defaults.remove(AppConfigManager::lastCheckTimestampKey);
        if (row.age)
            m_defaults.set(AppConfigManager::lastCheckTimestampKey, now() - *row.age);
        m_defaults.set(AppConfigManager::cachedLatestVersionKey, "1.0");
        const size_t requestsBefore = m_server.seen().size();
        auto manager = makeManager();
        runUntilDone([&](std::function<void()> done) { manager->checkOnLaunch(std::move(done)); });
        EXPECT_EQ(m_server.seen().size() - requestsBefore, row.asks ? 1u : 0u);
        EXPECT_EQ(manager->status().kind, row.asks ? Case::updateAvailable : Case::upToDate);
    }
}

TEST_F(AppConfigFixture, CheckingShowsWhileTheRequestRuns)
{
    m_server.answer(200, R"({"ok":true})");
    auto manager = makeManager();
    std::vector<std::pair<Case, bool>> seen;
    QObject::connect(manager.get(), &AppConfigManager::statusChanged, [&] {
        seen.emplace_back(manager->status().kind, manager->isChecking());
    });
    check(*manager);
    const std::vector<std::pair<Case, bool>> expected = {{Case::checking, true}, {Case::upToDate, true}};
    EXPECT_EQ(seen, expected);
    EXPECT_FALSE(manager->isChecking());
}

TEST_F(AppConfigFixture, FreshAndCachedSuspensionsUseTheirOwnTexts)
{
    m_server.answer(200, R"({"ok":true,"suspend_all":true})");
    auto manager = makeManager();
    check(*manager);
    EXPECT_EQ(manager->status(), AppUpdateStatus::suspended("Lumora is temporarily unavailable. Please try again later."));
    EXPECT_EQ(makeManager()->status(), AppUpdateStatus::suspended("Lumora is temporarily unavailable."));

    // A forced update from the answer's flag does not outlive the process: the
    // cache only knows the threshold, "0.0" here.
    m_server.answer(200, R"({"ok":true,"force_update":true,"latest_version":"1.2.0"})");
    check(*manager);
    EXPECT_EQ(manager->status().message, "A critical update is required to continue using Lumora.");
    EXPECT_EQ(makeManager()->status(), AppUpdateStatus::upToDate());
}

TEST_F(AppConfigFixture, CachedStatusComparesVersions)
{
    struct Row
    {
        const char *running;
        const char *threshold; // nullptr: key absent
        const char *latest;
        AppUpdateStatus expected;
    };
    const std::vector<Row> rows = {
        {"1.2.0", "1.2.1", "1.3", AppUpdateStatus::forceUpdate("1.3", "https://d", "A critical update is required.")},
        {"1.2.0", "1.2", "1.3", AppUpdateStatus::updateAvailable("1.3", "https://d", "n")},
        {"1.2.0", "", "1.3", AppUpdateStatus::updateAvailable("1.3", "https://d", "n")},
        {"1.2.0", nullptr, "1.2", AppUpdateStatus::upToDate()},
        {"1.2.0", "0.0", "", AppUpdateStatus::upToDate()},
        {"", "0.1", "0.0", AppUpdateStatus::forceUpdate("0.0", "https://d", "A critical update is required.")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.running) + " / " + (row.threshold ? row.threshold : "<absent>") + " / " + row.latest);
        m_defaults.remove(AppConfigManager::cachedForceUpdateBelowKey);
        if (row.threshold)
            m_defaults.set(AppConfigManager::cachedForceUpdateBelowKey, row.threshold);
        m_defaults.set(AppConfigManager::cachedLatestVersionKey, row.latest);
        m_defaults.set(AppConfigManager::cachedDownloadURLKey, "https://d");
        m_defaults.set(AppConfigManager::cachedReleaseNotesKey, "n");
        EXPECT_EQ(makeManager(row.running)->status(), row.expected);
    }
}

TEST_F(AppConfigFixture, MissingVersionIsSentAsZero)
{
    auto manager = makeManager("");
    EXPECT_EQ(manager->currentVersion(), "0.0");
    check(*manager);
    ASSERT_EQ(m_server.seen().size(), 1u);
    EXPECT_EQ(m_server.seen()[0].body, R"({"version":"0.0"})");
}

TEST_F(AppConfigFixture, OnlyWebDownloadAddressesAreOpened)
{
    const std::vector<std::pair<const char *, bool>> rows = {
        {"https://example.test/Lumora-2.0.tar.gz", true},
        {"HTTP://example.test/get", true},
        {"", false},
        {"not an address", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"smb://host/share/installer", false},
        {"https://", false},
    };
    for (const auto &[address, opens] : rows) {
        SCOPED_TRACE(address);
        m_defaults.set(AppConfigManager::cachedDownloadURLKey, address);
        m_opened.clear();
        makeManager()->openDownloadURL();
        EXPECT_EQ(m_opened.size(), opens ? 1u : 0u);
    }
}

TEST(AppConfigVersion, ValueFollowsTheThreeWeightedNumbers)
{
    const std::vector<std::pair<const char *, long long>> rows = {
        {"1.2.3", 100020003},
        {"1.2", 100020000},
        {"1..2", 100020000},
        {"2.0.1-beta", 200000000},
        {"v2.0", 0},
        {"2.x.5", 200050000},
        {"+1.-2", 99980000},
        {"1.10000", 200000000},
        {"1.2.3.4", 100020003},
        {"", 0},
        {"1. 2", 100000000},
        {"+-1.3", 300000000},
        {"99999999999999999999.1", 100000000},
    };
    for (const auto &[text, value] : rows) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(AppConfigManager::versionValue(text) == value);
    }
    EXPECT_EQ(AppConfigManager::compareVersions("1.2", "1.2.0"), 0);
    EXPECT_LT(AppConfigManager::compareVersions("1.9.9", "1.10"), 0);
    // Huge pieces compare without overflowing.
    EXPECT_GT(AppConfigManager::compareVersions("9223372036854775807.9223372036854775807", "-9223372036854775808"), 0);
    EXPECT_GT(AppConfigManager::compareVersions("9223372036854775807", "9223372036854775806.9999"), 0);
}

TEST(BackendClientTest, AnswersAreObjectsWithTheStatusCode)
{
    AppConfigTestServer server;
    const BackendClient client{server.baseURL() + "/", std::chrono::seconds(5)};

    server.answer(404, R"({"ok":true,"_httpStatus":999})");
    EXPECT_EQ(client.post("/v1/app/config", {{"version", "1.0"}}), nlohmann::json({{"ok", true}, {"_httpStatus", 404}}));
    server.answer(200, "[1,2]");
    EXPECT_EQ(client.post("/v1/app/config", {{"version", "1.0"}}), nlohmann::json({{"_httpStatus", 200}}));
    server.answer(200, "{oops");
    EXPECT_THROW(client.post("/v1/app/config", {{"version", "1.0"}}), nlohmann::json::parse_error);
    EXPECT_EQ(server.seen().back().path, "/v1/app/config");
}

TEST(BackendClientTest, EnvironmentReplacesTheBuiltInAddress)
{
    ScopedEnvironment environment;
    environment.unset("LUMORA_CONFIG_URL");
    const std::string builtIn = BackendClient::configuredBaseURL();
    EXPECT_EQ(builtIn.rfind("https://", 0), 0u) << builtIn;
    environment.set("LUMORA_CONFIG_URL", "");
    EXPECT_EQ(BackendClient::configuredBaseURL(), builtIn);
    environment.set("LUMORA_CONFIG_URL", "http://127.0.0.1:9/base");
    EXPECT_EQ(BackendClient::configuredBaseURL(), "http://127.0.0.1:9/base");
    EXPECT_EQ(BackendClient::shared().addressFor("/v1/app/config"), "http://127.0.0.1:9/base/v1/app/config");
}

TEST_F(AppConfigFixture, AnAnswerLongerThanTheCapIsNotReadAndTheSettingsStaySmall)
{
    // Only the answer's length may end this exchange, however slowly it arrives.
    m_timeout = std::chrono::milliseconds(0);
    seedCache();
    const std::vector<std::string> before = cacheSnapshot();
    const std::string notes(50 << 20, 'n');
    m_server.answer(200, R"({"ok":true,"update_available":true,"latest_version":"9.0","release_notes":")" + notes +
                             R"("})");
    ConsoleCapture console;
    auto manager = makeManager();
    check(*manager);

    // The check failed and the cache decides, as after any failed request.
    EXPECT_EQ(cacheSnapshot(), before);
    EXPECT_EQ(manager->status(), AppUpdateStatus::updateAvailable("2.0", "https://example.test/old", "old notes"));
    EXPECT_EQ(console.linesStartingWith("App config check error: ").size(), 1u);
    m_defaults.sync();
    EXPECT_LT(std::filesystem::file_size(m_folder.path() / "defaults.ini"), BackendClient::maxAnswerSize);

    // An answer within the cap is taken as it is.
    const std::string longNotes(BackendClient::maxAnswerSize - 200, 'n');
    m_server.answer(200, R"({"ok":true,"update_available":true,"latest_version":"9.0","release_notes":")" +
                             longNotes + R"("})");
    check(*manager);
    EXPECT_EQ(manager->releaseNotes(), longNotes);
}
