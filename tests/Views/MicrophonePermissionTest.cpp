#include "App/AudioCaptureManager.h"
#include "App/PermissionsManager.h"
#include "LayoutChecks.h"
#include "SettingsFixture.h"
#include "Support/PulseAudioServer.h"
#include "Views/AudioSettingsView.h"
#include "Views/OnboardingView.h"
#include "Views/PermissionHints.h"
#include "Views/PermissionRow.h"

#include <QLabel>
#include <QPushButton>
#include <QThreadPool>

#include <gtest/gtest.h>

namespace {

// The first-run window over the real microphone test of `microphone`; screen
// recording is granted, and the timer never fires.
PermissionState::Environment firstRunEnvironment(AudioCaptureManager &microphone)
{
    PermissionState::Environment environment;
    environment.checkScreenRecording = [] { return true; };
    environment.requestScreenRecording = [] {};
    environment.checkMicrophone = [&microphone] { return microphone.hasMicrophonePermission(); };
    environment.requestMicrophone = [&microphone] { return microphone.requestMicrophonePermission(); };
    environment.makeTimer = [](std::chrono::milliseconds, std::function<void()>) { return std::make_unique<QObject>(); };
    return environment;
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

void settle()
{
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
}

struct Case
{
    const char *name;
    bool serverHasSource; // a private sound server without one refuses the microphone
    bool granted;
    const char *status;
};

// The Audio page and the first-run window show the one microphone state that
// the permissions manager holds, from "not tested yet" to the sound server's answer.
TEST(MicrophonePermission, TheAudioPageAndTheFirstRunWindowShowOneState)
{
    for (const Case &c : {Case{"granted", true, true, "Status: Authorized"},
                          Case{"denied", false, false, "Status: Denied"}}) {
        SCOPED_TRACE(c.name);
        PulseAudioServer server(c.serverHasSource ? PulseAudioServer::ciLayout() : PulseAudioServer::Options{});
        if (!server.isRunning())
            GTEST_SKIP() << server.error();
        SettingsFixture fixture;
        PermissionsManager permissions;
        AudioCaptureManager microphone(&permissions);
        SettingsServices services = fixture.services();
        services.microphone = &microphone;
        services.permissions = &permissions;
        AudioSettingsView page(services);
        page.show();
        OnboardingView firstRun(firstRunEnvironment(microphone), {});

        // Nothing has tested the microphone yet: neither claims an answer.
        EXPECT_EQ(permissions.microphoneAuthorization(), MicrophoneAuthorization::notDetermined);
        EXPECT_EQ(page.micPermissionStatusLabel()->text(), "Status: Unknown");
        EXPECT_TRUE(page.micPermissionHint()->isHidden());
        EXPECT_FALSE(firstRun.microphoneRow()->isGranted());
        EXPECT_TRUE(firstRun.hint()->isHidden());

        // The first-run window tests when it comes on screen; the page follows.
        firstRun.show();
        EXPECT_TRUE(waitUntil([&] { return page.micPermissionStatusLabel()->text() == c.status; }, 5000))
            << page.micPermissionStatusLabel()->text().toStdString();
        settle();
        EXPECT_EQ(firstRun.microphoneRow()->isGranted(), c.granted);
        EXPECT_EQ(page.micPermissionHint()->isHidden(), c.granted);

        // Asked again, each says what to do where the microphone is refused.
        if (!c.granted) {
            firstRun.microphoneRow()->allowButton()->click();
            EXPECT_TRUE(waitUntil([&] { return !firstRun.hint()->isHidden(); }, 5000));
            EXPECT_EQ(firstRun.hint()->text(), PermissionHints::microphone());
            EXPECT_EQ(page.micPermissionHint()->text(), PermissionHints::microphone());
            for (const std::string &problem : LayoutChecks::textProblems(&firstRun, QStringLiteral("first-run-denied")))
                ADD_FAILURE() << problem;
        }
        page.testPermissionButton()->click();
        settle();
        EXPECT_TRUE(waitUntil([&] { return page.micPermissionStatusLabel()->text() == c.status; }, 5000));
        EXPECT_EQ(firstRun.microphoneRow()->isGranted(), c.granted);
        for (const QWidget *shown : {static_cast<QWidget *>(&page), static_cast<QWidget *>(&firstRun)})
            for (const char *elsewhere : {"System Settings", "System Preferences", "x-apple"})
                EXPECT_FALSE(allTexts(*shown).contains(QLatin1String(elsewhere))) << elsewhere;
    }
}

} // namespace
