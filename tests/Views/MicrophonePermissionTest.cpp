#include "App/AudioCaptureManager.h"
#include "App/PermissionsManager.h"
#include "LayoutChecks.h"
#include "Platform/Core/UserDefaults.h"
#include "SettingsFixture.h"
#include "Support/PulseAudioServer.h"
#include "Support/TestSupport.h"
#include "Views/AudioSettingsView.h"
#include "Views/OnboardingView.h"
#include "Views/OnboardingWindowController.h"
#include "Views/PermissionRow.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QTimer>

#include <optional>

#include <gtest/gtest.h>

namespace {

// The application's microphone test, recording its answers in a permissions
// manager of its own, which also runs the first-run window's tests. The
// manager is declared last so that it goes first: the tests still under way
// on its threads end while the microphone they use is still here.
struct Microphone
{
    AudioCaptureManager test{&permissions};
    PermissionsManager permissions;
};

// The first-run window over the real microphone test of `microphone`; screen
// recording is granted, and the timer never fires unless `every` is given.
PermissionState::Environment firstRunEnvironment(Microphone &microphone,
                                                 std::optional<std::chrono::milliseconds> every = std::nullopt)
{
    PermissionState::Environment environment;
    environment.checkScreenRecording = [] { return true; };
    environment.requestScreenRecording = [] {};
    environment.followMicrophone = [&microphone] { microphone.test.followSoundServer(); };
    environment.requestMicrophone = [&microphone] { return microphone.test.requestMicrophonePermission(); };
    environment.permissions = &microphone.permissions;
    environment.makeTimer = [every](std::chrono::milliseconds, std::function<void()> fire) -> std::unique_ptr<QObject> {
        if (!every)
            return std::make_unique<QObject>();
        auto timer = std::make_unique<QTimer>();
        timer->setInterval(*every);
        QObject::connect(timer.get(), &QTimer::timeout, std::move(fire));
        timer->start();
        return timer;
    };
    return environment;
}

// The settings pages' services over the real microphone test of `microphone`.
SettingsServices microphoneServices(SettingsFixture &fixture, Microphone &microphone)
{
    SettingsServices services = fixture.services();
    services.microphone = &microphone.test;
    services.permissions = &microphone.permissions;
    return services;
}

// Every text a widget shows, for the words that would send the user elsewhere.
QString allTexts(const QWidget &widget)
{
    QStringList texts;
    for (const QLabel *label : widget.findChildren<QLabel *>())
        texts << label->text();
    for (const QPushButton *button : widget.findChildren<QPushButton *>())
        texts << button->text();
    return texts.join(QStringLiteral(" | "));
}

// Waits until the window's tests under way have answered.
void settle(OnboardingView &window)
{
    EXPECT_TRUE(waitUntil([&] { return !window.permissionState().hasTestsUnderWay(); }, 10000));
    QCoreApplication::processEvents();
}

// What a sound server's own events say of its clients and record streams
// (`pactl subscribe`), from the moment it is watching.
class ServerEvents
{
public:
    explicit ServerEvents(PulseAudioServer &server)
    {
        m_pactl.setProcessChannelMode(QProcess::MergedChannels);
        // Line by line: into a pipe, pactl's output would otherwise wait in its buffer.
        m_pactl.start(QStringLiteral("stdbuf"), {QStringLiteral("-oL"), QStringLiteral("pactl"),
                                                 QStringLiteral("--server=") + QString::fromStdString(server.address()),
                                                 QStringLiteral("subscribe")});
        // Watching once it hears a sink of the test's own come. The watch
        // subscribes a moment after it starts, so a sink added before that
        // goes unheard: another is added until one is heard.
        if (m_pactl.waitForStarted()) {
            const auto deadline = std::chrono::steady_clock::now() + timeForLiveProgram(std::chrono::seconds(10));
            for (int sink = 0; !m_watching && std::chrono::steady_clock::now() < deadline; ++sink) {
                if (!server.addNullSink({"events_watched_" + std::to_string(sink), {}, {}}))
                    break;
                m_watching = waitUntil([&] { return count("'new' on sink") > 0; }, std::chrono::milliseconds(500));
            }
        }
        m_start = m_output.size();
    }
    ~ServerEvents()
    {
        m_pactl.kill();
        m_pactl.waitForFinished();
    }

    bool isWatching() const { return m_watching; }
    // What the watch printed, for a failure's message.
    std::string output()
    {
        m_pactl.waitForReadyRead(10);
        m_output += QString::fromUtf8(m_pactl.readAll());
        return m_output.toStdString();
    }
    // Record streams opened since it began watching, each counted by its
    // index in any of its events: the server drops a "new" event still
    // waiting to be sent when the object's "remove" comes, so a stream opened
    // and closed at once may be seen by its removal alone.
    qsizetype recordStreams() { return objects("source-output", m_start); }
    // Clients seen connecting since it began watching (some, quickly gone,
    // go unseen: enough to tell that the server is looked at again and again).
    qsizetype clients() { return count("'new' on client", m_start); }

private:
    qsizetype count(const char *event, qsizetype from = 0)
    {
        read();
        return m_output.mid(from).count(QLatin1String(event));
    }
    qsizetype objects(const char *facility, qsizetype from)
    {
        read();
        const QRegularExpression event(QStringLiteral("Event '(?:new|change|remove)' on %1 #(\\d+)")
                                           .arg(QLatin1String(facility)));
        QSet<QString> indices;
        for (QRegularExpressionMatchIterator it = event.globalMatch(m_output.mid(from)); it.hasNext();)
            indices.insert(it.next().captured(1));
        return indices.size();
    }
    void read()
    {
        m_pactl.waitForReadyRead(10);
        m_output += QString::fromUtf8(m_pactl.readAll());
    }

    QProcess m_pactl;
    QString m_output;
    qsizetype m_start = 0;
    bool m_watching = false;
};

// The sound server a case runs against: a private one with or without a
// source, or none at all (an address nobody listens on).
enum class SoundServer { withSource, withoutSource, none };

struct Case
{
    const char *name;
    SoundServer server;
    bool granted;
    const char *status;
    // Words of the hint a refusal shows, and words it must not show.
    const char *hint;
    const char *notHint;
};

// The Audio page and the first-run window show the one microphone state that
// the permissions manager holds, from "not tested yet" to the sound server's
// answer, and a refusal's hint says whether a server answered at all.
TEST(MicrophonePermission, TheAudioPageAndTheFirstRunWindowShowOneState)
{
    constexpr const char *pickMicrophone = "Pick a working microphone in your sound settings";
    constexpr const char *noServer = "no sound server answered";
    for (const Case &c :
         {Case{"granted", SoundServer::withSource, true, "Status: Authorized", nullptr, nullptr},
          Case{"denied", SoundServer::withoutSource, false, "Status: Denied", pickMicrophone, noServer},
          Case{"no sound server", SoundServer::none, false, "Status: No sound server", noServer, pickMicrophone}}) {
        SCOPED_TRACE(c.name);
        std::optional<PulseAudioServer> server;
        ScopedEnvironment environment;
        if (c.server == SoundServer::none) {
            environment.set("PULSE_SERVER", "unix:/nonexistent/lumora/native");
        } else {
            server.emplace(c.server == SoundServer::withSource ? PulseAudioServer::ciLayout()
                                                               : PulseAudioServer::Options{});
            if (!server->isRunning())
                GTEST_SKIP() << server->error();
        }
        SettingsFixture fixture;
        Microphone microphone;
        const SettingsServices services = microphoneServices(fixture, microphone);
        AudioSettingsView page(services);
        OnboardingView firstRun(firstRunEnvironment(microphone), {});

        // Nothing has tested the microphone yet: neither claims an answer.
        EXPECT_EQ(microphone.permissions.microphoneAuthorization(), MicrophoneAuthorization::notDetermined);
        EXPECT_EQ(page.micPermissionStatusLabel()->text(), "Status: Unknown");
        EXPECT_TRUE(page.micPermissionHint()->isHidden());
        EXPECT_FALSE(firstRun.microphoneRow()->isGranted());
        EXPECT_TRUE(firstRun.hint()->isHidden());

        // On screen, neither opens the microphone to show its state: the
        // user's request in the first-run window answers, in both.
        page.show();
        firstRun.show();
        firstRun.microphoneRow()->allowButton()->click();
        EXPECT_TRUE(waitUntil([&] { return page.micPermissionStatusLabel()->text() == c.status; }, 5000))
            << page.micPermissionStatusLabel()->text().toStdString();
        settle(firstRun);
        EXPECT_EQ(firstRun.microphoneRow()->isGranted(), c.granted);
        EXPECT_EQ(page.micPermissionHint()->isHidden(), c.granted);

        // Asked again, each says what to do where the microphone is refused.
        if (!c.granted) {
            EXPECT_TRUE(page.micPermissionHint()->text().contains(QLatin1String(c.hint)))
                << page.micPermissionHint()->text().toStdString();
            firstRun.microphoneRow()->allowButton()->click();
            EXPECT_TRUE(waitUntil([&] { return !firstRun.hint()->isHidden(); }, 5000));
            for (const QLabel *hint : {firstRun.hint(), page.micPermissionHint()}) {
                EXPECT_TRUE(hint->text().contains(QLatin1String(c.hint))) << hint->text().toStdString();
                EXPECT_FALSE(hint->text().contains(QLatin1String(c.notHint))) << hint->text().toStdString();
            }
            for (const std::string &problem : LayoutChecks::textProblems(&firstRun, QStringLiteral("first-run-denied")))
                ADD_FAILURE() << problem;
        }

        // A server that goes away turns a refused source into no server at all,
        // though the microphone was refused before and after: asked in the
        // first-run window, both windows say so.
        if (c.server == SoundServer::withoutSource) {
            server->kill();
            firstRun.microphoneRow()->allowButton()->click();
            for (const QLabel *hint : {firstRun.hint(), page.micPermissionHint()})
                EXPECT_TRUE(waitUntil([&] { return hint->text().contains(QLatin1String(noServer)); }, 5000))
                    << hint->text().toStdString();
            EXPECT_EQ(page.micPermissionStatusLabel()->text(), "Status: No sound server");
            ASSERT_TRUE(server->restart());
        }

        page.testPermissionButton()->click();
        settle(firstRun);
        EXPECT_TRUE(waitUntil([&] { return page.micPermissionStatusLabel()->text() == c.status; }, 5000));
        EXPECT_EQ(firstRun.microphoneRow()->isGranted(), c.granted);
        for (const QWidget *shown : {static_cast<QWidget *>(&page), static_cast<QWidget *>(&firstRun)})
            for (const char *elsewhere : {"System Settings", "System Preferences", "x-apple"})
                EXPECT_FALSE(allTexts(*shown).contains(QLatin1String(elsewhere))) << elsewhere;
    }
}

// A sound server that stops and starts while both windows are open: the Audio
// page follows it without a press of its button, and the first-run window's
// advice goes once its cause has gone.
TEST(MicrophonePermission, BothWindowsFollowASoundServerThatStopsAndStarts)
{
    PulseAudioServer server;
    if (!server.isRunning())
        GTEST_SKIP() << server.error();
    SettingsFixture fixture;
    Microphone microphone;
    SettingsServices services = microphoneServices(fixture, microphone);
    services.soundServerWatchInterval = std::chrono::milliseconds(100);
    AudioSettingsView page(services);
    OnboardingView firstRun(firstRunEnvironment(microphone, std::chrono::milliseconds(200)), {});
    page.show();
    firstRun.show();
    const QLabel *status = page.micPermissionStatusLabel();
    const auto limit = timeForLiveProgram(std::chrono::seconds(10));
    const auto pageShows = [&](const char *text) {
        return waitUntil([&] { return status->text() == QLatin1String(text); }, limit);
    };
    constexpr const char *noServer = "no sound server answered";

    // Running, and allowed once in the first-run window: authorised in both.
    firstRun.microphoneRow()->allowButton()->click();
    EXPECT_TRUE(pageShows("Status: Authorized")) << status->text().toStdString();
    EXPECT_TRUE(waitUntil([&] { return firstRun.microphoneRow()->isGranted(); }, limit));
    EXPECT_TRUE(page.micPermissionHint()->isHidden());
    EXPECT_TRUE(firstRun.hint()->isHidden());

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Stopped: no server rather than a refusal, in the page's status and hint.
        server.kill();
        EXPECT_TRUE(pageShows("Status: No sound server")) << status->text().toStdString();
        EXPECT_FALSE(page.micPermissionHint()->isHidden());
        EXPECT_TRUE(page.micPermissionHint()->text().contains(QLatin1String(noServer)))
            << page.micPermissionHint()->text().toStdString();
        ASSERT_TRUE(waitUntil([&] { return !firstRun.microphoneRow()->isGranted(); }, limit));
        // "Allow" with no server: the advice to start one.
        firstRun.microphoneRow()->allowButton()->click();
        EXPECT_TRUE(waitUntil(
            [&] { return !firstRun.hint()->isHidden() && firstRun.hint()->text().contains(QLatin1String(noServer)); },
            limit))
            << firstRun.hint()->text().toStdString();
        for (const std::string &problem : LayoutChecks::textProblems(&page, QStringLiteral("audio-page-no-server")))
            ADD_FAILURE() << problem;

        // Started again, found by following the server the first time (the
        // microphone the user allowed is back, without being opened) and
        // with "Allow" pressed at once the second: the check mark, and the
        // advice gone with its cause, in both windows, and it stays gone.
        ASSERT_TRUE(server.restart());
        if (round == 1 && !firstRun.microphoneRow()->isGranted())
            firstRun.microphoneRow()->allowButton()->click();
        EXPECT_TRUE(waitUntil([&] { return firstRun.microphoneRow()->isGranted() && firstRun.hint()->isHidden(); },
                              limit))
            << firstRun.hint()->text().toStdString();
        EXPECT_TRUE(pageShows("Status: Authorized")) << status->text().toStdString();
        EXPECT_TRUE(page.micPermissionHint()->isHidden());
        QElapsedTimer later;
        later.start();
        while (later.elapsed() < 600)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        EXPECT_TRUE(firstRun.microphoneRow()->isGranted());
        EXPECT_TRUE(firstRun.hint()->isHidden()) << firstRun.hint()->text().toStdString();
        EXPECT_EQ(status->text(), "Status: Authorized");
    }
}

// While the Audio page is shown it follows the sound server without ever
// opening a record stream, whatever the last answer was: the microphone is
// opened by the user's test alone. A server that came back leaves the state
// not determined rather than claiming an answer nobody asked for.
TEST(MicrophonePermission, FollowingTheSoundServerNeverOpensTheMicrophone)
{
    PulseAudioServer server;
    if (!server.isRunning())
        GTEST_SKIP() << server.error();
    SettingsFixture fixture;
    Microphone microphone;
    SettingsServices services = microphoneServices(fixture, microphone);
    services.soundServerWatchInterval = std::chrono::milliseconds(50);
    const auto limit = timeForLiveProgram(std::chrono::seconds(10));
    const QLabel *status = nullptr;
    const auto pageShows = [&](const char *text) {
        return waitUntil([&] { return status->text() == QLatin1String(text); }, limit);
    };
    {
        ServerEvents events(server);
        ASSERT_TRUE(events.isWatching()) << events.output();
        AudioSettingsView page(services);
        status = page.micPermissionStatusLabel();
        page.show();
        // A default source and no answer yet: looked at again and again, opened never.
        ASSERT_TRUE(waitUntil([&] { return events.clients() >= 5; }, limit));
        EXPECT_EQ(events.recordStreams(), 0);
        EXPECT_EQ(status->text(), "Status: Unknown");

        // Gone, and back: no server, then not determined, with nothing opened.
        server.kill();
        EXPECT_TRUE(pageShows("Status: No sound server")) << status->text().toStdString();
        ASSERT_TRUE(server.restart());
        EXPECT_TRUE(pageShows("Status: Unknown")) << status->text().toStdString();
    }
    ServerEvents events(server);
    ASSERT_TRUE(events.isWatching()) << events.output();
    AudioSettingsView page(services);
    status = page.micPermissionStatusLabel();
    page.show();
    ASSERT_TRUE(waitUntil([&] { return events.clients() >= 5; }, limit));
    EXPECT_EQ(events.recordStreams(), 0);

    // The user's test opens it, once.
    page.testPermissionButton()->click();
    EXPECT_TRUE(pageShows("Status: Authorized")) << status->text().toStdString();
    EXPECT_TRUE(waitUntil([&] { return events.recordStreams() == 1; }, limit)) << events.output();

    // Gone, and back: authorised again, as the user's test found it, with
    // nothing opened to tell.
    server.kill();
    EXPECT_TRUE(pageShows("Status: No sound server")) << status->text().toStdString();
    ASSERT_TRUE(server.restart());
    ServerEvents back(server);
    ASSERT_TRUE(back.isWatching()) << back.output();
    EXPECT_TRUE(pageShows("Status: Authorized")) << status->text().toStdString();
    ASSERT_TRUE(waitUntil([&] { return back.clients() >= 5; }, limit));
    EXPECT_EQ(back.recordStreams(), 0);
}

// The first-run window, opened at launch or from the popover's
// "Permissions...", shows the microphone's state without opening it, and opens
// it once when the user allows it. Closed with its close button (the close
// event a window manager sends), it tests nothing more: for a long while the
// sound server sees neither a record stream nor a client from it.
TEST(MicrophonePermission, TheFirstRunWindowOpensTheMicrophoneOnlyWhenAsked)
{
    PulseAudioServer server;
    if (!server.isRunning())
        GTEST_SKIP() << server.error();
    TemporaryDirectory folder;
    UserDefaults defaults((folder.path() / "settings.ini").string());
    // The application's own tests and timer, on this sound server, as the
    // start-up test leaves them: authorised.
    ASSERT_TRUE(AudioCaptureManager::shared().hasMicrophonePermission());
    OnboardingWindowController controller(defaults, &PermissionState::standardEnvironment);
    const auto limit = timeForLiveProgram(std::chrono::seconds(10));
    ServerEvents events(server);
    ASSERT_TRUE(events.isWatching()) << events.output();

    controller.showOnboarding();
    OnboardingView *view = controller.window()->findChild<OnboardingView *>();
    ASSERT_NE(view, nullptr);
    // Shown and tested once a second: authorised, from what is known.
    EXPECT_TRUE(waitUntil([&] { return view->microphoneRow()->isGranted(); }, limit));
    ASSERT_TRUE(waitUntil([&] { return events.clients() >= 3; }, limit)) << events.output();
    EXPECT_EQ(events.recordStreams(), 0) << events.output();

    // The user asks: once.
    view->microphoneRow()->allowButton()->click();
    EXPECT_TRUE(waitUntil([&] { return events.recordStreams() == 1; }, limit)) << events.output();

    // Closed with its close button, and left closed.
    EXPECT_TRUE(controller.window()->close());
    ASSERT_TRUE(waitUntil([&] { return !view->permissionState().hasTestsUnderWay(); }, limit));
    const qsizetype clientsWhenClosed = events.clients();
    EXPECT_FALSE(waitUntil([&] { return events.recordStreams() > 1 || events.clients() > clientsWhenClosed; },
                           std::chrono::seconds(30)))
        << events.output();

    // Shown again from the popover, it follows the server again.
    controller.showOnboarding();
    EXPECT_TRUE(waitUntil([&] { return events.clients() > clientsWhenClosed; }, limit)) << events.output();
    EXPECT_EQ(events.recordStreams(), 1) << events.output();
}

} // namespace
