#include "App/AppConfigManager.h"
#include "App/AppConfigTestServer.h"
#include "App/AppDelegate.h"
#include "App/AppState.h"
#include "App/AudioCaptureManager.h"
#include "App/CaptureRunner.h"
#include "App/Formatting.h"
#include "App/PermissionsManager.h"
#include "Capture/MeetingAudioCaptureManager.h"
#include "LayoutChecks.h"
#include "OCR/TranscriptionQueue.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Core/UserDefaults.h"
#include "Security/EncryptionKeyManager.h"
#include "Security/FileEncryptor.h"
#include "Storage/Database.h"
#include "Support/FakeRecorder.h"
#include "Support/KeptPicture.h"
#include "Support/PulseAudioServer.h"
#include "Support/TestSupport.h"
#include "Views/MenuBarView.h"
#include "Views/ShownText.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLabel>
#include <QLocale>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>

#include <cstdlib>
#include <memory>

namespace {

std::unique_ptr<QApplication> makeApplication()
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "lumora-tests";
    static char *argv[] = {name, nullptr};
    // The views' shared test environment may already have made the application.
    std::unique_ptr<QApplication> application;
    if (!QCoreApplication::instance())
        application = std::make_unique<QApplication>(argc, argv);
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    return application;
}

struct Permissions : PermissionsManager
{
    bool screen = true;
    bool checkScreenRecordingPermission() override { return screen; }
    void requestScreenRecordingPermission() override {}
};

struct Microphone : AudioCaptureManager
{
    bool hasMicrophonePermission() override { return true; }
    bool requestMicrophonePermission() override { return true; }
};

struct Scheduler : CaptureRunner
{
    explicit Scheduler(std::function<void(FrameOutcome)> &callback) : callback(callback) {}
    void start(std::function<void(FrameOutcome)> onCapture) override { callback = std::move(onCapture); }
    void stop() override {}
    void restartStreamAfterWake() override {}
    std::function<void(FrameOutcome)> &callback;
};

// A central state over the given parts, without the idle reminder's alert or
// the system's sleep; each test adds its capture and meeting stand-ins.
AppState::Environment stateEnvironment(Database &database, TranscriptionQueue &queue, PermissionsManager &permissions,
                                       AudioCaptureManager &microphone, MeetingAudioCaptureManager &recorder,
                                       UserDefaults &defaults)
{
    AppState::Environment environment;
    environment.database = &database;
    environment.transcriptionQueue = &queue;
    environment.permissions = &permissions;
    environment.audioCapture = &microphone;
    environment.recorder = &recorder;
    environment.defaults = &defaults;
    environment.cleanupStuckRecordings = [] { return std::vector<std::int64_t>{}; };
    environment.askIdleReminder = [] { return IdleReminderAlert::Answer::notNow; };
    environment.observeSleepAndWake = false;
    return environment;
}

// A configuration manager that asks the local service, at version 1.2.0.
AppConfigManager::Environment configEnvironment(UserDefaults &defaults, const AppConfigTestServer &server, Clock *clock)
{
    AppConfigManager::Environment environment;
    environment.defaults = &defaults;
    environment.clock = clock;
    environment.client = BackendClient{server.baseURL(), std::chrono::seconds(5)};
    environment.currentVersion = "1.2.0";
    return environment;
}

// The popover in a popup window of its own, over a central state with stand-ins,
// a configuration manager that asks a local service, and counted actions.
class PopoverFixture : public ::testing::Test
{
protected:
    explicit PopoverFixture(bool screenPermission = true)
    {
        permissions.screen = screenPermission;
        AppState::Environment environment =
            stateEnvironment(database, queue, permissions, microphone, recorder, defaults);
        environment.suppressCurrentMeeting = [this] { ++counts["suppress"]; };
        environment.clock = &clock;
        environment.makeCaptureScheduler = [this](std::chrono::seconds) -> std::unique_ptr<CaptureRunner> {
            return std::make_unique<Scheduler>(captureCallback);
        };
        state = std::make_unique<AppState>(std::move(environment));
        waitUntil([this] { return state->hasScreenRecordingPermission() == permissions.screen; }, 2000);

        makeConfig();
        popover = std::make_unique<QWidget>(nullptr, Qt::Popup | Qt::FramelessWindowHint);
        auto *layout = new QVBoxLayout(popover.get());
        layout->setContentsMargins(0, 0, 0, 0);
        view = new MenuBarView(services(), popover.get());
        layout->addWidget(view);
        popover->show();
    }

    void makeConfig()
    {
        AppConfigManager::Environment environment = configEnvironment(defaults, server, &clock);
        environment.openURL = [this](const QUrl &url) { opened.push_back(url.toString().toStdString()); };
        config = std::make_unique<AppConfigManager>(std::move(environment));
    }

    MenuBarView::Services services()
    {
        MenuBarView::Services result;
        result.appState = state.get();
        result.recorder = &recorder;
        result.appConfig = config.get();
        result.isOCRStalled = [this] { return ocrStalled; };
        result.ocrBackfillRemaining = [this] { return backfillRemaining; };
        result.observeOCRStatus = [this](QObject *, std::function<void()> changed) { ocrChanged = std::move(changed); };
        result.transcriptionModelWait = [this] { return modelWait; };
        result.observeTranscription = [this](QObject *, std::function<void()> changed) {
            transcriptionChanged = std::move(changed);
        };
        result.showSearchWindow = [this] { ++counts["search"]; };
        result.showSettings = [this] { ++counts["settings"]; };
        result.showOnboarding = [this] { ++counts["onboarding"]; };
        result.showSuperUser = [this] { ++counts["superUser"]; };
        result.starCurrentMoment = [this] { ++counts["star"]; };
        result.quit = [this] { ++counts["quit"]; };
        result.showAlert = [this](QWidget *, const QString &message, const QString &informative) {
            alerts.push_back((message + " | " + informative).toStdString());
        };
        return result;
    }

    template <typename W = QWidget>
    W *find(const char *name) const
    {
        W *widget = popover->findChild<W *>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    std::string text(const char *name) const { return find<QLabel>(name)->text().toStdString(); }
    bool shown(const char *name) const { return find(name)->isVisibleTo(popover.get()); }
    QColor dotColor(const char *name) const { return find(name)->property("dotColor").value<QColor>(); }
    void click(const char *name) { find<QAbstractButton>(name)->click(); }
    // Every visible label's text in the popover, top to bottom.
    std::vector<std::string> visibleTexts() const
    {
        std::vector<std::pair<int, std::string>> found;
        for (QLabel *label : popover->findChildren<QLabel *>()) {
            if (label->isVisibleTo(popover.get()) && !label->text().isEmpty())
                found.emplace_back(label->mapTo(popover.get(), QPoint(0, 0)).y(), label->text().toStdString());
        }
        std::stable_sort(found.begin(), found.end(), [](auto &a, auto &b) { return a.first < b.first; });
        std::vector<std::string> texts;
        for (auto &entry : found)
            texts.push_back(entry.second);
        return texts;
    }
    void render(const char *name)
    {
        QCoreApplication::processEvents();
        keepPicture(popover->grab(), QStringLiteral("popover-%1.png").arg(QString::fromLatin1(name)));
    }
    void checkNow(const char *answer, int status = 200)
    {
        server.answer(status, answer);
        const size_t before = server.seen().size();
        click("checkForUpdatesRow");
        ASSERT_TRUE(waitUntil([&] { return server.seen().size() > before && !config->isChecking(); }));
        QCoreApplication::processEvents();
    }

    ScopedEnvironment timeZone{"TZ", "UTC"};
    std::unique_ptr<QApplication> application = makeApplication();
    TemporaryDirectory folder;
    EncryptionKeyManager keys{folder.path()};
    Database database{folder.path() / "db.sqlite", keys};
    TranscriptionQueue queue{database};
    UserDefaults defaults{(folder.path() / "settings.ini").string()};
    Permissions permissions;
    Microphone microphone;
    ManualClock clock;
    FakeRecorder recorder{clock};
    std::function<void(FrameOutcome)> captureCallback;
    AppConfigTestServer server;
    std::unique_ptr<AppState> state;
    std::unique_ptr<AppConfigManager> config;
    std::unique_ptr<QWidget> popover;
    MenuBarView *view = nullptr;
    bool ocrStalled = false;
    int backfillRemaining = 0;
    std::function<void()> ocrChanged;
    std::optional<TranscriptionQueue::ModelWaitReason> modelWait;
    std::function<void()> transcriptionChanged;
    std::map<std::string, int> counts;
    std::vector<std::string> opened;
    std::vector<std::string> alerts;
};

class PopoverWithoutPermission : public PopoverFixture
{
protected:
    PopoverWithoutPermission() : PopoverFixture(false) {}
};

} // namespace

TEST_F(PopoverFixture, NormalContentShowsItsRowsAndEachRowCallsItsAction)
{
    render("normal");
    const std::vector<std::string> expected = {"Lumora", "Search...", "Ctrl+F", "Screen Capture", "Audio Recording",
                                               "Star this Moment", "Ctrl+Alt+S", "Paused", "Settings...",
                                               "Permissions...", "Version 1.2.0", "Check for Updates...", "Super User",
                                               "Quit"};
    EXPECT_EQ(visibleTexts(), expected);
    EXPECT_EQ(dotColor("headerDot"), dotColor("statusDot"));
    EXPECT_FALSE(find<QAbstractButton>("captureSwitch")->isChecked());
    EXPECT_TRUE(find<QAbstractButton>("checkForUpdatesRow")->isEnabled());
    EXPECT_LE(popover->width(), 300);
    // The window grows with its content: the last row is not cut off.
    QWidget *quit = find("quitRow");
    EXPECT_LE(quit->mapTo(popover.get(), QPoint(0, quit->height())).y(), popover->height());

    const std::vector<std::pair<const char *, const char *>> rows = {
        {"headerRow", "search"},       {"searchRow", "search"},       {"settingsRow", "settings"},
        {"permissionsRow", "onboarding"}, {"superUserRow", "superUser"}, {"quitRow", "quit"},
    };
    for (const auto &[row, action] : rows) {
        SCOPED_TRACE(row);
        const int before = counts[action];
        click(row);
        EXPECT_EQ(counts[action], before + 1);
    }
    EXPECT_EQ(counts["search"], 2);
}

TEST_F(PopoverFixture, CaptureSwitchDrivesTheCentralStateAndTheStatusRow)
{
    const QColor gray = dotColor("statusDot");
    click("captureSwitch");
    EXPECT_TRUE(state->isCapturing());
    EXPECT_EQ(text("statusText"), "Capturing");
    EXPECT_NE(dotColor("statusDot"), gray);
    EXPECT_NE(dotColor("headerDot"), dotColor("statusDot")) << "header red, status green";
    EXPECT_FALSE(shown("lastCaptureTime"));

    ASSERT_TRUE(captureCallback);
    captureCallback(FrameOutcome::stored);
    ASSERT_TRUE(waitUntil([this] { return state->lastCaptureTime().has_value(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(text("lastCaptureTime"), Formatting::formatTimeOfDay(*state->lastCaptureTime()).toStdString());

    // Off again: paused, gray, and the last capture's time stays.
    click("captureSwitch");
    EXPECT_FALSE(state->isCapturing());
    EXPECT_EQ(text("statusText"), "Paused");
    EXPECT_EQ(dotColor("statusDot"), gray);
    EXPECT_TRUE(shown("lastCaptureTime"));
}

TEST_F(PopoverFixture, TheStatusRowSaysCaptureIsPausedWhileALumoraWindowIsInFront)
{
    click("captureSwitch");
    ASSERT_TRUE(captureCallback);
    captureCallback(FrameOutcome::stored);
    ASSERT_TRUE(waitUntil([this] { return state->lastCaptureTime().has_value(); }));
    const auto kept = *state->lastCaptureTime();

    // Settings or Search left open: every frame is skipped, and the row says
    // so; the time is that of the latest tick, so it moves with the clock.
    for (int tick = 0; tick < 3; ++tick) {
        clock.advance(std::chrono::minutes(10));
        captureCallback(FrameOutcome::skippedOwnWindow);
    }
    ASSERT_TRUE(waitUntil([this] { return text("statusText") == "Paused while a Lumora window is in front"; }))
        << text("statusText") << " " << state->isCapturePausedForOwnWindow();
    ASSERT_TRUE(waitUntil([this] { return state->lastCaptureTime() == clock.now(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(text("lastCaptureTime"), Formatting::formatTimeOfDay(clock.now()).toStdString());
    EXPECT_NE(text("lastCaptureTime"), Formatting::formatTimeOfDay(kept).toStdString());
    for (const std::string &problem : LayoutChecks::textProblems(popover.get(), QStringLiteral("popover-own-window")))
        ADD_FAILURE() << problem;
    render("own-window");

    // A duplicate or an excluded application is no pause of Lumora's making.
    captureCallback(FrameOutcome::skipped);
    ASSERT_TRUE(waitUntil([this] { return text("statusText") == "Capturing"; }));
    captureCallback(FrameOutcome::skippedOwnWindow);
    ASSERT_TRUE(waitUntil([this] { return text("statusText") == "Paused while a Lumora window is in front"; }));
    // Switched off: plainly paused.
    click("captureSwitch");
    EXPECT_EQ(text("statusText"), "Paused");
    EXPECT_FALSE(state->isCapturePausedForOwnWindow());
}

TEST_F(PopoverWithoutPermission, CaptureSwitchReturnsToOff)
{
    click("captureSwitch");
    QCoreApplication::processEvents();
    EXPECT_FALSE(state->isCapturing());
    EXPECT_FALSE(find<QAbstractButton>("captureSwitch")->isChecked());
    EXPECT_TRUE(shown("permissionsRow"));
}

TEST_F(PopoverFixture, ManualRecordingShowsItsDurationAndTheStopButtonEndsIt)
{
    click("audioSwitch");
    ASSERT_TRUE(waitUntil([this] { return recorder.isRecording(); }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(shown("meetingBox"));
    EXPECT_EQ(text("meetingName"), "Manual Recording");
    EXPECT_FALSE(shown("audioDuration")) << "no duration at 0 seconds";

    clock.advance(std::chrono::seconds(75));
    ASSERT_TRUE(waitUntil([this] { return shown("audioDuration") && text("meetingDuration") == "1:15"; }, 4000));
    EXPECT_EQ(text("audioDuration"), "1:15");
    render("meeting");

    click("stopMeetingButton");
    EXPECT_FALSE(state->isAudioRecording());
    EXPECT_FALSE(recorder.isRecording());
    EXPECT_FALSE(shown("meetingBox"));
    EXPECT_FALSE(shown("audioDuration"));
    EXPECT_EQ(counts["suppress"], 0);
}

TEST_F(PopoverFixture, TheMeetingBoxSaysWhileATracksAudioIsLost)
{
    click("audioSwitch");
    ASSERT_TRUE(waitUntil([this] { return recorder.isRecording(); }));
    QCoreApplication::processEvents();
    EXPECT_FALSE(shown("audioLostNote"));
    struct Case
    {
        bool microphone, systemAudio;
        const char *note; // none: hidden
    };
    for (const Case &c : {Case{true, false, "Microphone lost — reconnecting…"},
                          Case{true, true, "Audio lost — reconnecting…"},
                          Case{false, true, "System audio lost — reconnecting…"}, Case{false, false, nullptr}}) {
        recorder.loseAudio(c.microphone, c.systemAudio);
        EXPECT_EQ(shown("audioLostNote"), c.note != nullptr) << c.microphone << c.systemAudio;
        if (c.note) {
            EXPECT_EQ(text("audioLostNote"), c.note);
        }
    }
    // A track whose file takes no writes says so, before any device's loss,
    // until its writes succeed again.
    recorder.loseAudio(true, false);
    recorder.failWriting(true);
    EXPECT_TRUE(shown("audioLostNote"));
    EXPECT_EQ(text("audioLostNote"), "Audio not saved: cannot write to disk — retrying…");
    recorder.failWriting(false);
    EXPECT_EQ(text("audioLostNote"), "Microphone lost — reconnecting…");
    recorder.loseAudio(true, true);
    render("audio-lost");
    recorder.failWriting(true);
    click("stopMeetingButton");
    EXPECT_FALSE(shown("audioLostNote"));
    EXPECT_FALSE(recorder.isMicrophoneLost());
    EXPECT_FALSE(recorder.isWritingFailed());

    // A stopped recording whose sealing waits for space is told of with no recording running.
    EXPECT_FALSE(shown("sealWaitNote"));
    recorder.waitToSeal(true);
    EXPECT_TRUE(shown("sealWaitNote"));
    EXPECT_EQ(text("sealWaitNote"), "A recording is waiting to be encrypted: the disk is full — retrying…");
    recorder.waitToSeal(false);
    EXPECT_FALSE(shown("sealWaitNote"));
}

TEST_F(PopoverFixture, StoppingADetectedMeetingSuppressesIt)
{
    state->setIsMeetingRecording(true);
    recorder.startMeetingRecording("Zoom");
    state->setIsAudioRecording(true);
    QCoreApplication::processEvents();
    EXPECT_EQ(text("meetingName"), "Zoom");
    EXPECT_FALSE(shown("audioDuration")) << "only a manual recording counts in the switch row";
    click("stopMeetingButton");
    EXPECT_EQ(counts["suppress"], 1);
    EXPECT_FALSE(recorder.isRecording());
    EXPECT_FALSE(state->isMeetingRecording());
}

TEST_F(PopoverFixture, RecognitionNotesShowAStallBeforeTheBackfill)
{
    struct Row
    {
        bool stalled;
        int remaining;
        bool stallShown;
        bool backfillShown;
    };
    const std::vector<Row> rows = {{true, 5, true, false}, {false, 0, false, false}, {false, 12345, true, true}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.remaining);
        ocrStalled = row.stalled;
        backfillRemaining = row.remaining;
        ASSERT_TRUE(ocrChanged);
        ocrChanged();
        EXPECT_EQ(shown("stalledNote"), row.stalled);
        EXPECT_EQ(shown("backfillNote"), !row.stalled && row.remaining > 0);
        if (row.stalled)
            render("recognition-stalled");
    }
    EXPECT_EQ(text("backfillCount"), "12,345 left");
    render("recognition-backfill");
}

// Install advice only for a model that is not installed; an installed one
// that cannot be used now is said with why, and when it is tried again.
TEST_F(PopoverFixture, ATranscriptionWaitingForASpeechModelSaysWhatToDo)
{
    using Kind = TranscriptionQueue::ModelWaitReason::Kind;
    EXPECT_FALSE(shown("transcriptionNote"));
    ASSERT_TRUE(transcriptionChanged);
    const struct
    {
        TranscriptionQueue::ModelWaitReason wait;
        std::string title;
        std::string detailHas;
        bool advises;
    } cases[] = {
        {{"openai_whisper-base.en", Kind::notInstalled, "", std::nullopt},
         "Transcription is waiting for a speech model", "Convert a checkpoint with", true},
        {{"openai_whisper-base.en", Kind::cannotBeLoadedNow, "needs 900 MB; 300 MB are free", std::chrono::seconds(20)},
         "Transcription is waiting for the speech model",
         "openai_whisper-base.en is installed but cannot be loaded now: needs 900 MB; 300 MB are free. It is tried again in 20 s.",
         false},
        {{"openai_whisper-base.en", Kind::cannotBeReadNow, "config.json cannot be looked at: Too many open files",
          std::chrono::seconds(10)},
         "Transcription is waiting for the speech model", "cannot be read now: config.json cannot be looked at", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.title + " / " + c.detailHas);
        modelWait = c.wait;
        transcriptionChanged();
        EXPECT_TRUE(shown("transcriptionNote"));
        EXPECT_EQ(text("transcriptionNoteTitle"), c.title);
        const std::string detail = text("transcriptionNoteDetail");
        EXPECT_NE(detail.find(c.detailHas), std::string::npos) << detail;
        EXPECT_EQ(detail.find("onvert") != std::string::npos, c.advises) << detail;
        if (c.advises)
            render("transcription-waiting");
    }
    modelWait.reset();
    transcriptionChanged();
    EXPECT_FALSE(shown("transcriptionNote"));
}

TEST_F(PopoverFixture, StarringShowsStarredForOneAndAHalfSecondsFromTheFirstPress)
{
    QElapsedTimer timer;
    timer.start();
    click("starRow");
    EXPECT_EQ(counts["star"], 1);
    EXPECT_EQ(text("starText"), "Starred!");
    EXPECT_TRUE(shown("star.fill"));
    EXPECT_FALSE(shown("star"));
    render("starred");

    waitUntil([] { return false; }, 1000);
    click("starRow");
    EXPECT_EQ(counts["star"], 2);
    ASSERT_TRUE(waitUntil([this] { return text("starText") == "Star this Moment"; }, 4000));
    // The first press's reset ends it; the second press's would come a second later.
    EXPECT_GE(timer.elapsed(), 1450);
    EXPECT_LT(timer.elapsed(), 2450);
    EXPECT_TRUE(shown("star"));
}

TEST_F(PopoverFixture, UpdateBannerComesBackWithAManualCheckThatFindsTheUpdate)
{
    server.answer(200, R"({"ok":true,"update_available":true,"latest_version":"2.0","download_url":"https://example.test/get"})");
    click("checkForUpdatesRow");
    // While the check runs: no banner, the row is disabled and shows progress.
    EXPECT_FALSE(find<QAbstractButton>("checkForUpdatesRow")->isEnabled());
    EXPECT_FALSE(shown("updateBanner"));
    ASSERT_TRUE(waitUntil([this] { return !config->isChecking(); }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(find<QAbstractButton>("checkForUpdatesRow")->isEnabled());
    ASSERT_TRUE(shown("updateBanner"));
    EXPECT_EQ(text("bannerVersion"), "Version 2.0");
    render("update-banner");

    click("updateButton");
    EXPECT_EQ(opened, std::vector<std::string>{"https://example.test/get"});
    click("dismissButton");
    EXPECT_FALSE(shown("updateBanner"));
    checkNow(R"({"ok":true,"update_available":true,"latest_version":"2.0"})");
    EXPECT_TRUE(shown("updateBanner"));
    EXPECT_TRUE(alerts.empty());
}

TEST_F(PopoverFixture, ManualCheckTellsWhetherTheVersionIsTheLatest)
{
    checkNow(R"({"ok":true})");
    EXPECT_EQ(alerts, std::vector<std::string>{"You're up to date! | Lumora 1.2.0 is the latest version."});
    checkNow("<html>down</html>", 500);
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[1].rfind("Couldn't check for updates", 0), 0u) << alerts[1];
}

TEST_F(PopoverFixture, ForcedUpdateAndSuspensionReplaceTheWholeContent)
{
    config->setUpdateDismissed(true);
    checkNow(R"({"ok":true,"force_update":true,"latest_version":"3.0","download_url":"https://example.test/3"})");
    ASSERT_TRUE(shown("forceUpdateView"));
    EXPECT_FALSE(shown("normalContent"));
    EXPECT_EQ(text("forceUpdateMessage"), "A critical update is required to continue using Lumora.");
    EXPECT_EQ(text("forceUpdateVersion"), "Version 3.0 is available");
    render("force-update");
    find<QWidget>("forceUpdateView")->findChild<QAbstractButton *>(QStringLiteral("downloadButton"))->click();
    EXPECT_EQ(opened, std::vector<std::string>{"https://example.test/3"});
    find<QWidget>("forceUpdateView")->findChild<QAbstractButton *>(QStringLiteral("quitButton"))->click();
    EXPECT_EQ(counts["quit"], 1);

    // A later status replaces the screen at once; the service's text is shown as it is.
    server.answer(200, R"({"ok":true,"suspend_all":true,"suspend_message":"<b>Back soon</b>"})");
    config->checkForUpdates();
    ASSERT_TRUE(waitUntil([this] { return config->status().kind == AppUpdateStatus::Case::suspended; }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(shown("suspendedView"));
    EXPECT_FALSE(shown("forceUpdateView"));
    EXPECT_EQ(text("suspendedMessage"), "<b>Back soon</b>");
    EXPECT_EQ(find<QLabel>("suspendedMessage")->textFormat(), Qt::PlainText);
    render("suspended");
    find<QWidget>("suspendedView")->findChild<QAbstractButton *>(QStringLiteral("quitButton"))->click();
    EXPECT_EQ(counts["quit"], 2);
}

// On a desktop without an icon theme of its own.
class PopoverWithoutIconTheme : public PopoverFixture
{
protected:
    static void SetUpTestSuite() { LayoutChecks::useNoDesktopIconTheme(); }
};

TEST_F(PopoverWithoutIconTheme, NothingIsCutOffEverySymbolShowsAndItOpensOnTheScreen)
{
    // The longest rows: the stall note and the note of a transcription waiting for a model.
    ocrStalled = true;
    if (ocrChanged)
        ocrChanged();
    modelWait = TranscriptionQueue::ModelWaitReason{"openai_whisper-base.en", TranscriptionQueue::ModelWaitReason::Kind::notInstalled, "", std::nullopt};
    if (transcriptionChanged)
        transcriptionChanged();
    QCoreApplication::processEvents();
    for (const std::string &problem : LayoutChecks::textProblems(popover.get(), QStringLiteral("popover")))
        ADD_FAILURE() << problem;
    for (const std::string &problem : LayoutChecks::blankSymbols(popover.get(), {}))
        ADD_FAILURE() << problem;
    for (const char *symbol : {"magnifyingglass", "camera.fill", "mic.fill", "exclamationmark.triangle.fill", "star",
                               "gearshape", "checkmark.shield", "bolt.fill"})
        EXPECT_TRUE(popover->findChild<QLabel *>(QString::fromLatin1(symbol))) << symbol;
    render("no-icon-theme");

    // Below a status item at either top corner or the middle, it stays on the screen.
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const QSize size = popover->size();
    for (const QRect &item : {QRect(area.right() - 21, area.top(), 22, 22), QRect(area.left(), area.top(), 22, 22),
                              QRect(area.center().x(), area.top(), 22, 22)}) {
        const QRect placed(AppDelegate::popoverPosition(item, size, area), size);
        EXPECT_TRUE(area.contains(placed)) << placed.x() << "," << placed.y() << " " << size.width();
        EXPECT_EQ(placed.top(), item.bottom() + 1);
    }
    // Centred below the item where there is room.
    const QRect middle(area.center().x(), area.top(), 22, 22);
    EXPECT_LE(std::abs(QRect(AppDelegate::popoverPosition(middle, size, area), size).center().x() - middle.center().x()), 1);
}

TEST_F(PopoverFixture, LongServiceTextsAreShortenedAndQuitStaysReachable)
{
    std::string message;
    for (int line = 0; line < 2000; ++line)
        message += "Line " + std::to_string(line) + " of a very long notice\\n";
    const std::string longVersion(5000, '9');
    const int screenHeight = QGuiApplication::primaryScreen()->availableGeometry().height();
    struct Case
    {
        const char *name;
        std::string answer;
        const char *screen;
        const char *messageLabel;
    };
    const std::vector<Case> cases = {
        {"suspended", R"({"ok":true,"suspend_all":true,"suspend_message":")" + message + R"("})", "suspendedView",
         "suspendedMessage"},
        {"forced update",
         R"({"ok":true,"force_update":true,"latest_version":")" + longVersion + R"(","download_url":"https://d"})",
         "forceUpdateView", "forceUpdateVersion"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server.answer(200, c.answer);
        config->checkForUpdates();
        ASSERT_TRUE(waitUntil([this] { return !config->isChecking(); }));
        QCoreApplication::processEvents();
        ASSERT_TRUE(shown(c.screen));
        QLabel *label = find<QLabel>(c.messageLabel);
        EXPECT_LE(label->text().size(), ShownText::messageCharacters + 30);
        EXPECT_TRUE(label->text().contains(QChar(0x2026))) << label->text().toStdString();
        EXPECT_TRUE(label->toolTip().contains(c.name == std::string("suspended") ? "Line 1999" : "99999999999"));
        render(c.name);

        QAbstractButton *quit = find<QWidget>(c.screen)->findChild<QAbstractButton *>(QStringLiteral("quitButton"));
        EXPECT_TRUE(quit->isVisible());
        EXPECT_LE(popover->height(), screenHeight);
        EXPECT_LE(quit->mapTo(popover.get(), QPoint(0, quit->height())).y(), popover->height());
        const int before = counts["quit"];
        quit->click();
        EXPECT_EQ(counts["quit"], before + 1);
    }
}

TEST(PopoverWithoutStore, AStoreThatCannotOpenShowsStorageUnavailableAndNeverCaptures)
{
    // A store whose key file went missing: no new key, a closed store, no capture.
    auto application = makeApplication();
    TemporaryDirectory folder;
    {
        EncryptionKeyManager firstKeys(folder.path());
        Database first(folder.path() / "db.sqlite", firstKeys);
        ASSERT_GT(first.insertFrame(std::chrono::system_clock::now(), 1, "x.jpg", 10, 10), 0);
    }
    std::filesystem::remove(folder.path() / ".encryption_key");
    const Bytes stored = FileIO::readFile(folder.path() / "db.sqlite", UINT64_MAX);
    ConsoleCapture console;
    EncryptionKeyManager keys(folder.path());
    Database database(folder.path() / "db.sqlite", keys);
    EXPECT_FALSE(database.isOpen());
    EXPECT_FALSE(FileIO::exists(folder.path() / ".encryption_key"));
    EXPECT_EQ(console.linesStartingWith("EncryptionKeyManager: Key file missing beside encrypted data").size(), 1u);

    UserDefaults defaults{(folder.path() / "settings.ini").string()};
    defaults.set("screenCaptureEnabled", true);
    TranscriptionQueue queue{database};
    Permissions permissions;
    Microphone microphone;
    ManualClock clock;
    FakeRecorder recorder{clock};
    std::function<void(FrameOutcome)> captureCallback;
    int capturesMade = 0;
    AppState::Environment environment = stateEnvironment(database, queue, permissions, microphone, recorder, defaults);
    environment.makeCaptureScheduler = [&](std::chrono::seconds) -> std::unique_ptr<CaptureRunner> {
        ++capturesMade;
        return std::make_unique<Scheduler>(captureCallback);
    };
    AppState state(std::move(environment));
    ASSERT_TRUE(waitUntil([&] { return state.hasScreenRecordingPermission(); }, 2000));
    QCoreApplication::processEvents();

    AppConfigTestServer server;
    AppConfigManager config(configEnvironment(defaults, server, &clock));
    MenuBarView::Services services;
    services.appState = &state;
    services.recorder = &recorder;
    services.appConfig = &config;
    MenuBarView view(std::move(services));
    view.show();

    const auto label = [&](const char *name) { return view.findChild<QLabel *>(QString::fromLatin1(name)); };
    EXPECT_EQ(label("statusText")->text().toStdString(), "Storage unavailable");
    EXPECT_FALSE(state.isCapturing());
    // The switch cannot turn capture on either, and the saved choice stays.
    view.findChild<QAbstractButton *>(QStringLiteral("captureSwitch"))->click();
    QCoreApplication::processEvents();
    EXPECT_FALSE(state.isCapturing());
    EXPECT_FALSE(view.findChild<QAbstractButton *>(QStringLiteral("captureSwitch"))->isChecked());
    EXPECT_NE(label("statusText")->text().toStdString(), "Capturing");
    EXPECT_EQ(capturesMade, 0);
    EXPECT_TRUE(defaults.boolValue("screenCaptureEnabled", false));
    EXPECT_EQ(FileIO::readFile(folder.path() / "db.sqlite", UINT64_MAX), stored);
    EXPECT_FALSE(FileIO::exists(folder.path() / ".encryption_key"));
}

namespace {

// The audio switch over the real microphone test and the real recorder, on a
// private sound server that stops and starts.
TEST(PopoverOverASoundServer, TheAudioSwitchThatCannotTurnOnSaysWhyWhereItWasPressed)
{
    PulseAudioServer soundServer;
    if (!soundServer.isRunning())
        GTEST_SKIP() << soundServer.error();
    const std::unique_ptr<QApplication> application = makeApplication();
    TemporaryDirectory folder;
    EncryptionKeyManager keys{folder.path()};
    Database database{folder.path() / "db.sqlite", keys};
    TranscriptionQueue queue{database};
    FileEncryptor encryptor{keys};
    UserDefaults defaults{(folder.path() / "settings.ini").string()};
    Permissions permissions;
    AudioCaptureManager microphone(&permissions);
    MeetingAudioCaptureManager::Options recorderOptions;
    recorderOptions.store = [&] {
        return MeetingAudioCaptureManager::Store{&database, &queue, &encryptor, folder.path() / "audio"};
    };
    recorderOptions.defaults = &defaults;
    recorderOptions.soundServer = soundServer.connectionOptions();
    MeetingAudioCaptureManager recorder(std::move(recorderOptions));
    AppState state(stateEnvironment(database, queue, permissions, microphone, recorder, defaults));
    ASSERT_TRUE(waitUntil([&] { return state.hasMicrophonePermission(); }, 10000));

    AppConfigTestServer configServer;
    AppConfigManager config(configEnvironment(defaults, configServer, nullptr));
    MenuBarView::Services services;
    services.appState = &state;
    services.recorder = &recorder;
    services.appConfig = &config;
    QWidget popover(nullptr, Qt::Popup | Qt::FramelessWindowHint);
    auto *layout = new QVBoxLayout(&popover);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new MenuBarView(std::move(services), &popover));
    popover.show();
    auto *audioSwitch = popover.findChild<QAbstractButton *>(QStringLiteral("audioSwitch"));
    auto *note = popover.findChild<QLabel *>(QStringLiteral("audioRefusalNote"));
    ASSERT_TRUE(audioSwitch && note);
    EXPECT_FALSE(note->isVisibleTo(&popover));

    // The server stops after the start-up test found the microphone: the
    // switch flips back, and says why under it and in the terminal. Pressed
    // again, the test that asks anew finds no server either.
    soundServer.kill();
    for (int press = 0; press < 2; ++press) {
        SCOPED_TRACE(press);
        ConsoleCapture console;
        audioSwitch->click();
        ASSERT_TRUE(waitUntil([&] { return state.audioRecordingRefusal().has_value(); }, 10000));
        QCoreApplication::processEvents();
        EXPECT_FALSE(state.isAudioRecording());
        EXPECT_FALSE(audioSwitch->isChecked());
        EXPECT_TRUE(note->isVisibleTo(&popover));
        EXPECT_TRUE(note->text().contains("no sound server answered")) << note->text().toStdString();
        EXPECT_TRUE(note->text().contains("Start PulseAudio or PipeWire")) << note->text().toStdString();
        const std::vector<std::string> failed = console.linesStartingWith("Failed to start audio recording: ");
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_NE(failed[0].find("ound server"), std::string::npos) << failed[0];
        for (const std::string &problem : LayoutChecks::textProblems(&popover, QStringLiteral("popover-no-server")))
            ADD_FAILURE() << problem;
        keepPicture(popover.grab(), QStringLiteral("popover-audio-no-server.png"));
    }
    EXPECT_EQ(permissions.microphoneAnswer(), MicrophoneAccess::Answer::noSoundServer);

    // Back: the next press records, and the reason is gone with its cause.
    ASSERT_TRUE(soundServer.restart());
    audioSwitch->click();
    EXPECT_FALSE(note->isVisibleTo(&popover));
    ASSERT_TRUE(waitUntil([&] { return recorder.isRecording(); }, 10000));
    EXPECT_FALSE(state.audioRecordingRefusal().has_value());
    EXPECT_TRUE(audioSwitch->isChecked());
    audioSwitch->click();
    EXPECT_FALSE(recorder.isRecording());
    recorder.waitForSealing();
}

} // namespace
