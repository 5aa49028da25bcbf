#include "AppTestSupport.h"

#include "App/AppDelegate.h"
#include "Platform/Core/FileIO.h"
#include "Security/AppPaths.h"
#include "Support/FolderState.h"
#include "Support/UnreadableFolder.h"

#include <QCloseEvent>
#include <QMessageBox>
#include <QProcess>
#include <QStandardPaths>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

#include <algorithm>

#include <QTimer>

#include <atomic>
#include <csignal>
#include <map>
#include <new>
#include <stdexcept>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

struct FolderMoveCase
{
    const char *name;
    const char *dataDirVariable; // nullptr: unset
    bool formerExists;
    bool currentExists;
    const char *printed; // nullptr: nothing
    bool moved;
};

void PrintTo(const FolderMoveCase &c, std::ostream *out)
{
    *out << c.name;
}

class FormerFolderMove : public ::testing::TestWithParam<FolderMoveCase>
{
};

TEST_P(FormerFolderMove, MovesOnlyWhenThereIsSomethingToMoveAndNowhereToClash)
{
    const FolderMoveCase &c = GetParam();
    TemporaryDirectory home;
    ScopedEnvironment environment("XDG_DATA_HOME", home.path());
    if (c.dataDirVariable)
        environment.set("LUMORA_DATA_DIR", c.dataDirVariable);
    else
        environment.unset("LUMORA_DATA_DIR");
    const fs::path former = home.path() / "com.tessera.Tessera";
    const fs::path current = home.path() / "com.lumora.Lumora";
    if (c.formerExists) {
        fs::create_directories(former / "frames");
        FileIO::writeFile(former / "frames" / "a.jpg.enc", bytesOf("frame"));
    }
    if (c.currentExists)
        fs::create_directories(current);
    ConsoleCapture console;

    AppDelegate::migrateFromTesseraToLumora();

    EXPECT_EQ(console.lines(), c.printed ? std::vector<std::string>{c.printed} : std::vector<std::string>{});
    EXPECT_EQ(fs::exists(current / "frames" / "a.jpg.enc"), c.moved);
    EXPECT_EQ(fs::exists(former), c.formerExists && !c.moved);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormerFolderMove,
    ::testing::Values(
        FolderMoveCase{"moved", nullptr, true, false,
                       "Migration: Successfully moved data from com.tessera.Tessera to com.lumora.Lumora", true},
        FolderMoveCase{"emptyVariableStillMoves", "", true, false,
                       "Migration: Successfully moved data from com.tessera.Tessera to com.lumora.Lumora", true},
        FolderMoveCase{"newFolderExists", nullptr, true, true, "Migration: New folder already exists, skipping migration",
                       false},
        FolderMoveCase{"nothingToMove", nullptr, false, false, "Migration: No old data folder found, skipping migration",
                       false},
        FolderMoveCase{"dataDirSet", "/nonexistent/lumora-data", true, false, nullptr, false}),
    [](const auto &info) { return std::string(info.param.name); });

// An old data folder that could not be looked at may hold the user's data:
// it is said so with why, never "not found", and the launch ends before a new
// data root is made in its place, so that the next start moves it.
TEST(FormerFolderMoveFailedLook, EndsTheLaunchAndTheNextStartMoves)
{
    TemporaryDirectory home;
    ScopedEnvironment environment("XDG_DATA_HOME", home.path());
    environment.unset("LUMORA_DATA_DIR");
    const fs::path former = home.path() / "com.tessera.Tessera";
    const fs::path current = home.path() / "com.lumora.Lumora";
    fs::create_directories(former / "frames");
    FileIO::writeFile(former / "frames" / "a.jpg.enc", bytesOf("frame"));
    ConsoleCapture console;
    {
        // Listed as nothing, and every look at a name in it refused.
        UnreadableFolder unreadable(home.path(), 0400);
        ASSERT_TRUE(unreadable.isHeld()) << unreadable.why();
        EXPECT_FALSE(AppDelegate::migrateFromTesseraToLumora());
    }
    EXPECT_EQ(console.lines(), std::vector<std::string>{"Migration: The old data folder could not be looked at (Could "
                                                        "not look at " + former.string() +
                                                        ": Permission denied); Lumora does not start, so that it "
                                                        "can move at the next start"});
    EXPECT_FALSE(fs::exists(current));
    console.clear();
    EXPECT_TRUE(AppDelegate::migrateFromTesseraToLumora());
    EXPECT_EQ(console.lines(),
              std::vector<std::string>{"Migration: Successfully moved data from com.tessera.Tessera to com.lumora.Lumora"});
    EXPECT_EQ(FileIO::readFile(current / "frames" / "a.jpg.enc", UINT64_MAX), bytesOf("frame"));
}

TEST(HubCachePath, ReplacesAnInheritedValueWithTheDataRootsFolder)
{
    TemporaryDirectory root;
    TemporaryDirectory outside;
    ScopedEnvironment environment("LUMORA_DATA_DIR", root.path());
    environment.set("HF_HOME", "/somewhere/else");
    // The data root is resolved once for the process and kept: in a process of
    // its own it is this case's folder, whatever ran before.
    runInOwnProcess([&] {
        AppDelegate::prepareEnvironment();
        EXPECT_EQ(std::string(std::getenv("HF_HOME")), (root.path() / "huggingface").string());
        AppDelegate::configureHubCachePath();
        EXPECT_EQ(std::string(std::getenv("HF_HOME")), (root.path() / "huggingface").string());
        EXPECT_TRUE(fs::is_directory(root.path() / "huggingface"));

        // A link put in the folder's place is refused with one line, and the
        // folder it leads to keeps its mode and content.
        ASSERT_EQ(::chmod(outside.path().c_str(), 0755), 0);
        FileIO::writeFile(outside.path() / "token", bytesOf("another program's token"), 0644);
        fs::remove(root.path() / "huggingface");
        fs::create_directory_symlink(outside.path(), root.path() / "huggingface");
        const std::map<std::string, std::string> before = folderState(outside.path());
        ConsoleCapture console;
        AppDelegate::configureHubCachePath();
        EXPECT_EQ(folderState(outside.path()), before);
        const std::vector<std::string> said = console.linesStartingWith("Could not create the model hub folder: ");
        ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(console.lines());
        EXPECT_NE(said[0].find("huggingface is a link"), std::string::npos) << said[0];
    });
}

TEST(StatusIcon, FirstMatchingRuleWins)
{
    using Icon = AppDelegate::StatusIcon;
    struct Case
    {
        bool recorder, capturing, audio;
        Icon icon;
    };
    for (const Case &c : {Case{true, false, false, Icon::meetingRecording}, Case{true, true, true, Icon::meetingRecording},
                          Case{false, true, true, Icon::bothRecording}, Case{false, true, false, Icon::screenRecording},
                          Case{false, false, true, Icon::audioRecording}, Case{false, false, false, Icon::idle}})
        EXPECT_EQ(AppDelegate::statusIconFor(c.capturing, c.audio, c.recorder), c.icon)
            << c.recorder << c.capturing << c.audio;
}

TEST(StatusIcon, TintReplacesColourAndKeepsTransparency)
{
    auto application = makeApplication();
    QImage source(4, 1, QImage::Format_ARGB32);
    source.setPixelColor(0, 0, QColor(0, 0, 0, 255));
    source.setPixelColor(1, 0, QColor(255, 255, 255, 255));
    source.setPixelColor(2, 0, QColor(0, 0, 0, 0));
    source.setPixelColor(3, 0, QColor(0, 0, 0, 128));
    const QImage tinted = AppDelegate::tintedImage(source, QColor::fromRgbF(0.5f, 0.55f, 0.85f, 1.0f))
                              .convertToFormat(QImage::Format_ARGB32);
    const QColor expected = QColor::fromRgbF(0.5f, 0.55f, 0.85f, 1.0f);
    for (int x : {0, 1}) {
        EXPECT_EQ(tinted.pixelColor(x, 0).rgba(), expected.rgba()) << x;
    }
    EXPECT_EQ(tinted.pixelColor(2, 0).alpha(), 0);
    EXPECT_NEAR(tinted.pixelColor(3, 0).alpha(), 128, 1);
    EXPECT_NEAR(tinted.pixelColor(3, 0).blue(), expected.blue(), 2);
}

// Records the order in which the launch calls its services.
struct LaunchHarness : AppStateHarness
{
    using AppStateHarness::AppStateHarness;
    std::vector<std::string> calls;
    // The deadlines the shutdown's steps were given.
    std::vector<std::chrono::steady_clock::time_point> deadlines;
    std::unique_ptr<AppState> state;
    bool trayAvailable = true;

    AppDelegate::LaunchServices services()
    {
        AppDelegate::LaunchServices s;
        auto note = [this](const char *name) { return [this, name] { calls.emplace_back(name); }; };
        s.migrateDatabaseFirst = note("databaseConversion");
        s.migrateIfNeeded = [] {};
        s.configureOCRHelpers = [this](const fs::path &executable) {
            calls.emplace_back("configureOCRHelpers");
            EXPECT_TRUE(fs::exists(executable));
        };
        s.startOCRBackfill = note("startOCRBackfill");
        s.showOnboarding = note("showOnboarding");
        s.startChunkScheduler = note("startChunkScheduler");
        s.registerStarHotKey = note("registerStarHotKey");
        s.checkRemoteConfigOnLaunch = note("checkRemoteConfigOnLaunch");
        s.appState = [this]() -> AppState & {
            calls.emplace_back("appState");
            if (!state)
                state = makeState();
            return *state;
        };
        s.recorder = &recorder;
        s.defaults = &defaults;
        s.askToStop = note("askToStop");
        // Each waiting step notes its deadline and says it has ended.
        auto step = [this](const char *name) {
            return [this, name](std::chrono::steady_clock::time_point deadline) {
                calls.emplace_back(name);
                deadlines.push_back(deadline);
                return true;
            };
        };
        s.stopCapture = step("stopCapture");
        s.releaseCapture = step("releaseCapture");
        s.stopChunkScheduler = step("stopChunkScheduler");
        s.stopOCRBackfill = step("stopOCRBackfill");
        s.stopOCRHelpers = step("stopOCRHelpers");
        s.stopTranscriptionQueue = step("stopTranscriptionQueue");
        s.finishRecordings = step("finishRecordings");
        s.stopSearches = step("stopSearches");
        s.stopStorageMaintenance = step("stopStorageMaintenance");
        s.closeStore = note("closeStore");
        s.isSystemTrayAvailable = [this] { return trayAvailable; };
        return s;
    }
};

TEST(Launch, RunsItsStepsInOrderAndTheLateOnesAfterTheHandlerReturns)
{
    for (const bool onboarded : {false, true}) {
        TemporaryDirectory root;
        const ScopedEnvironment environment("LUMORA_DATA_DIR", root.path());
        LaunchHarness h;
        h.defaults.set("hasCompletedOnboarding", onboarded);
        AppDelegate delegate(h.services());
        delegate.applicationDidFinishLaunching();
        std::vector<std::string> expected{"databaseConversion", "configureOCRHelpers", "startOCRBackfill"};
        if (!onboarded)
            expected.push_back("showOnboarding");
        expected.insert(expected.end(), {"startChunkScheduler", "registerStarHotKey"});
        EXPECT_EQ(h.calls, expected);

        ASSERT_TRUE(waitUntil([&] { return h.calls.size() == expected.size() + 2; }));
        EXPECT_EQ(h.calls[expected.size()], "appState");
        EXPECT_EQ(h.calls.back(), "checkRemoteConfigOnLaunch");
        EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
        ASSERT_NE(delegate.statusItem(), nullptr);
        EXPECT_FALSE(delegate.popover()->isVisible());
    }
}

// The conversion and the sweep run beside the application: one that throws
// ends alone, the other still runs, and Lumora goes on.
TEST(Launch, AConversionThatFailsEndsAloneAndTheSweepStillRuns)
{
    TemporaryDirectory root;
    const ScopedEnvironment environment("LUMORA_DATA_DIR", root.path());
    LaunchHarness h;
    std::atomic<bool> swept{false};
    AppDelegate::LaunchServices services = h.services();
    services.migrateIfNeeded = [] { throw std::bad_alloc(); };
    services.sweepLeftovers = [&swept](std::chrono::system_clock::time_point) {
        swept = true;
        throw std::runtime_error("a listing failed");
    };
    AppDelegate delegate(std::move(services));
    delegate.applicationDidFinishLaunching();
    ASSERT_TRUE(waitUntil([&] { return swept.load(); }));
    ASSERT_TRUE(waitUntil([&] { return h.calls.size() >= 2 && h.calls.back() == "checkRemoteConfigOnLaunch"; }));
}

// The popover's content (the central state and its widgets) is made only after
// the launch handler returns, so the status item never waits for it.
TEST(Launch, MakesThePopoverContentAfterTheStatusItemIsUp)
{
    TemporaryDirectory root;
    const ScopedEnvironment environment("LUMORA_DATA_DIR", root.path());
    LaunchHarness h;
    h.defaults.set("hasCompletedOnboarding", true);
    AppDelegate::LaunchServices services = h.services();
    services.makePopoverContent = [&h](QWidget *parent) -> QWidget * {
        h.calls.emplace_back("popoverContent");
        return new QWidget(parent);
    };
    AppDelegate delegate(std::move(services));
    delegate.applicationDidFinishLaunching();
    ASSERT_NE(delegate.statusItem(), nullptr);
    EXPECT_EQ(delegate.popover(), nullptr);
    EXPECT_EQ(std::count(h.calls.begin(), h.calls.end(), "popoverContent"), 0);

    ASSERT_TRUE(waitUntil([&] { return !h.calls.empty() && h.calls.back() == "checkRemoteConfigOnLaunch"; }));
    ASSERT_NE(delegate.popover(), nullptr);
    const auto content = std::find(h.calls.begin(), h.calls.end(), "popoverContent");
    EXPECT_LT(content, std::find(h.calls.begin(), h.calls.end(), "appState"));
}

TEST(Shutdown, SigtermQuitsTheEventLoopAndRunsTheStepsOnceInOrder)
{
    TemporaryDirectory root;
    const ScopedEnvironment environment("LUMORA_DATA_DIR", root.path());
    LaunchHarness h;
    h.defaults.set("hasCompletedOnboarding", true);
    AppDelegate::LaunchServices services = h.services();
    // A setting written during the shutdown, when no event comes to write it out.
    services.stopCapture = [&h](std::chrono::steady_clock::time_point deadline) {
        h.calls.emplace_back("stopCapture");
        h.deadlines.push_back(deadline);
        h.defaults.set("writtenWhileQuitting", true);
        return true;
    };
    AppDelegate delegate(std::move(services));
    delegate.applicationDidFinishLaunching();
    ASSERT_TRUE(waitUntil([&] { return !h.calls.empty() && h.calls.back() == "checkRemoteConfigOnLaunch"; }));
    h.calls.clear();

    QTimer::singleShot(0, [] { ::raise(SIGTERM); });
    QTimer::singleShot(5000, [] { QCoreApplication::exit(1); });
    const auto quitAt = std::chrono::steady_clock::now();
    EXPECT_EQ(QCoreApplication::exec(), 0) << "SIGTERM did not quit the event loop";
    // Everything is asked to stop before anything is waited for; every queue
    // that reads the store has ended before it closes, last.
    const std::vector<std::string> expected{
        "askToStop",      "stopCapture",      "stopSearches",           "stopChunkScheduler",
        "stopOCRBackfill", "stopTranscriptionQueue", "stopOCRHelpers", "finishRecordings",
        "stopStorageMaintenance", "releaseCapture", "closeStore"};
    EXPECT_EQ(h.calls, expected);
    // One deadline for every wait, counted from the signal, well within the 3
    // seconds a quit may take; nothing was left running.
    ASSERT_EQ(h.deadlines.size(), 9u);
    for (const auto deadline : h.deadlines)
        EXPECT_EQ(deadline, h.deadlines[0]);
    EXPECT_GE(h.deadlines[0], quitAt + AppDelegate::shutdownTime);
    EXPECT_LE(h.deadlines[0], quitAt + AppDelegate::shutdownTime + std::chrono::milliseconds(500));
    EXPECT_FALSE(delegate.leftWorkRunning());
    // The settings are on disk before the process may end without its destructors.
    EXPECT_NE(stringOf(FileIO::readFile(h.folder.path() / "settings.ini", UINT64_MAX)).find("writtenWhileQuitting=true"),
              std::string::npos);
    delegate.applicationWillTerminate();
    EXPECT_EQ(h.calls, expected);
}

// A step whose part still runs at the deadline makes the process end without
// its destructors; the steps after it are still taken.
TEST(Shutdown, AStepStillRunningAtTheDeadlineIsReported)
{
    TemporaryDirectory root;
    const ScopedEnvironment environment("LUMORA_DATA_DIR", root.path());
    LaunchHarness h;
    AppDelegate::LaunchServices services = h.services();
    services.stopTranscriptionQueue = [&h](std::chrono::steady_clock::time_point) {
        h.calls.emplace_back("stopTranscriptionQueue");
        return false;
    };
    AppDelegate delegate(std::move(services));
    delegate.applicationWillTerminate();
    EXPECT_TRUE(delegate.leftWorkRunning());
    // The store stays open for the work left running.
    EXPECT_EQ(h.calls.back(), "releaseCapture");
}

// Quit ends the event loop whatever the windows say: one that refuses to close
// (the search window only hides itself) and a modal alert's own loop included.
TEST(Shutdown, QuitEndsTheLoopPastAWindowThatRefusesToCloseAndAModalAlert)
{
    auto application = makeApplication();
    struct RefusingWindow : QWidget
    {
        void closeEvent(QCloseEvent *event) override { event->ignore(); }
    } window;
    window.show();
    QMessageBox alert(QMessageBox::Information, QStringLiteral("Lumora"), QStringLiteral("An alert"));
    alert.setWindowModality(Qt::ApplicationModal);
    bool alertReturned = false;
    QTimer::singleShot(0, [&] {
        alert.exec();
        alertReturned = true;
    });
    QTimer::singleShot(200, [] { AppDelegate::quit(); });
    QTimer::singleShot(5000, [] { QCoreApplication::exit(1); });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_TRUE(alertReturned);
}

// Without a system tray the popover's content is an ordinary window that says
// why and stays; it goes back into the tray when one appears, comes back when
// the tray goes, and closing it quits.
TEST(StatusItem, WithoutATrayThePopoverIsAWindowUntilATrayAppears)
{
    TemporaryDirectory root;
    const ScopedEnvironment environment("LUMORA_DATA_DIR", root.path());
    LaunchHarness h;
    h.defaults.set("hasCompletedOnboarding", true);
    h.trayAvailable = false;
    AppDelegate delegate(h.services());
    delegate.applicationDidFinishLaunching();
    const auto shown = [&] { return delegate.popover() && delegate.popover()->isVisible(); };
    ASSERT_TRUE(waitUntil(shown));
    EXPECT_TRUE(delegate.isPopoverInWindow());
    EXPECT_EQ(delegate.popover()->windowType(), Qt::Window);
    EXPECT_EQ(delegate.popover()->windowTitle(), QStringLiteral("Lumora"));
    const QWidget *notice = delegate.popover()->findChild<QWidget *>(QStringLiteral("noTrayNotice"));
    ASSERT_NE(notice, nullptr);
    EXPECT_FALSE(notice->isHidden());
    delegate.closePopover();
    EXPECT_TRUE(shown()) << "the only control went away";

    h.trayAvailable = true;
    ASSERT_TRUE(waitUntil([&] { return !shown(); }, 5000));
    EXPECT_FALSE(delegate.isPopoverInWindow());
    EXPECT_EQ(delegate.popover()->windowType(), Qt::Popup);
    EXPECT_TRUE(notice->isHidden());

    h.trayAvailable = false;
    ASSERT_TRUE(waitUntil(shown, 5000));
    h.calls.clear();
    QTimer::singleShot(0, [&] { delegate.popover()->close(); });
    QTimer::singleShot(5000, [] { QCoreApplication::exit(1); });
    EXPECT_EQ(QCoreApplication::exec(), 0) << "closing the window did not quit";
    EXPECT_EQ(std::count(h.calls.begin(), h.calls.end(), "stopCapture"), 1);
}

TEST(Launch, StatusIconFollowsTheSwitchesAndTheRecorder)
{
    TemporaryDirectory root;
    const ScopedEnvironment environment("LUMORA_DATA_DIR", root.path());
    LaunchHarness h;
    h.defaults.set("hasCompletedOnboarding", true);
    AppDelegate delegate(h.services());
    delegate.applicationDidFinishLaunching();
    ASSERT_TRUE(waitUntil([&] { return h.state != nullptr; }));
    using Icon = AppDelegate::StatusIcon;
    auto shows = [&](Icon icon) {
        return delegate.currentStatusIcon() == icon &&
               delegate.statusItem()->icon().cacheKey() == delegate.iconFor(icon).cacheKey();
    };
    EXPECT_TRUE(shows(Icon::idle));
    h.state->setIsCapturing(true);
    EXPECT_TRUE(shows(Icon::screenRecording));
    EXPECT_TRUE(delegate.iconFor(Icon::screenRecording).isMask());
    EXPECT_FALSE(delegate.iconFor(Icon::meetingRecording).isMask());

    // The audio switch shows its own icon only until the recorder reports recording.
    h.state->setIsAudioRecording(true);
    EXPECT_TRUE(shows(Icon::bothRecording));
    ASSERT_TRUE(waitUntil([&] { return h.recorder.isRecording(); }));
    EXPECT_TRUE(shows(Icon::meetingRecording));
    h.state->setIsCapturing(false);
    EXPECT_TRUE(shows(Icon::meetingRecording));
    h.state->setIsAudioRecording(false);
    EXPECT_TRUE(shows(Icon::idle));

    h.microphone.authorised = false;
    h.microphone.answer = false;
}

TEST(EntryPoint, TheWorkerSwitchAnywhereMakesNoApplication)
{
    const QString binary = QString::fromStdString(lumoraBinary());
    TemporaryDirectory home;
    const fs::path dataRoot = home.path() / "data";
    QProcess worker;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("LUMORA_DATA_DIR", QString::fromStdString(dataRoot.string()));
    environment.insert("XDG_DATA_HOME", QString::fromStdString(home.path().string()));
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    worker.setProcessEnvironment(environment);
    worker.start(binary, {"first", "--ocr-helper", "last"});
    ASSERT_TRUE(worker.waitForStarted());
    worker.closeWriteChannel(); // a worker serves until its input ends
    ASSERT_TRUE(worker.waitForFinished(10000));
    EXPECT_EQ(worker.readAllStandardOutput().indexOf("Migration:"), -1);
    EXPECT_EQ(worker.readAllStandardError().indexOf("Launch: step"), -1);
    EXPECT_FALSE(fs::exists(dataRoot));
}

TEST(StatusItem, ShowsInATrayAndTogglesThePopover)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "needs a display (run under scripts/with-desktop)";
    if (QStandardPaths::findExecutable("trayer").isEmpty())
        GTEST_SKIP() << "needs the trayer tray host";
    QProcess trayer;
    trayer.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "200"});
    ASSERT_TRUE(trayer.waitForStarted());
    TemporaryDirectory root;
    ScopedEnvironment environment("LUMORA_DATA_DIR", root.path());
    environment.unset("QT_QPA_PLATFORM");
    {
        LaunchHarness h(false);
        ASSERT_TRUE(waitUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000));
        h.defaults.set("hasCompletedOnboarding", true);
        AppDelegate delegate(h.services());
        delegate.applicationDidFinishLaunching();
        ASSERT_TRUE(waitUntil([&] { return delegate.statusItem()->isVisible() && h.state; }));
        EXPECT_TRUE(waitUntil([&] { return delegate.statusItem()->geometry().isValid(); }));

        delegate.togglePopover();
        ASSERT_TRUE(waitUntil([&] { return delegate.popover()->isVisible(); }));
        EXPECT_TRUE(delegate.popover()->windowFlags() & Qt::Popup);
        EXPECT_EQ(delegate.popover()->size(), QSize(280, 200));
        delegate.togglePopover();
        EXPECT_FALSE(delegate.popover()->isVisible());
    }
    trayer.kill();
    trayer.waitForFinished();
}

} // namespace
