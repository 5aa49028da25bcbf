#include "LayoutChecks.h"
#include "App/PermissionsManager.h"
#include "Platform/Core/UserDefaults.h"
#include "Support/KeptPicture.h"
#include "Support/TestSupport.h"
#include "Views/OnboardingView.h"
#include "Views/OnboardingWindowController.h"
#include "Views/PermissionRow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QPointer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// How well a label's text stands out from its background, as drawn: the
// ratio of the luminances (1 to 21) of the rendering's commonest colour, its
// background, and the colour farthest from it, its text.
double textContrast(QWidget *label)
{
    const QImage picture = label->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const auto luminance = [](QRgb colour) {
        const auto linear = [](int channel) {
            const double value = channel / 255.0;
            return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear(qRed(colour)) + 0.7152 * linear(qGreen(colour)) + 0.0722 * linear(qBlue(colour));
    };
    std::map<QRgb, int> counts;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            ++counts[picture.pixel(x, y)];
    if (counts.empty())
        return 1;
    const QRgb background =
        std::max_element(counts.begin(), counts.end(), [](const auto &a, const auto &b) { return a.second < b.second; })->first;
    const double back = luminance(background);
    double text = back;
    for (const auto &[colour, count] : counts)
        if (std::abs(luminance(colour) - back) > std::abs(text - back))
            text = luminance(colour);
    return (std::max(back, text) + 0.05) / (std::min(back, text) + 0.05);
}

// Permission answers the test controls, a gate that keeps screen-recording tests
// outstanding, and a timer that fires only when told. The microphone's state
// is what `permissions` holds, as the application's tests record it there.
struct FakeSystem
{
    std::atomic<bool> screen{false};
    std::atomic<bool> microphoneAnswer{true};
    int screenRequests = 0;
    std::atomic<int> screenTests{0};
    // Screen-recording tests started and not yet returned.
    std::atomic<int> screenTestsRunning{0};
    std::atomic<int> microphoneLooks{0};

    std::mutex gateLock;
    std::condition_variable gateChanged;
    bool gateOpen = true;

    std::chrono::milliseconds interval{0};
    std::function<void()> fire;
    int timersAlive = 0;

    // Holds the microphone's answers and runs the window's tests. Last, so
    // that it goes first: the tests still under way end while what they use
    // is still here.
    PermissionsManager permissions;

    void setGate(bool open)
    {
        std::lock_guard guard(gateLock);
        gateOpen = open;
        gateChanged.notify_all();
    }

    void setMicrophone(bool granted)
    {
        permissions.recordMicrophoneAnswer(granted ? MicrophoneAccess::Answer::opened
                                                   : MicrophoneAccess::Answer::refused);
    }

    PermissionState::Environment environment()
    {
        PermissionState::Environment e;
        e.checkScreenRecording = [this] {
            ++screenTestsRunning;
            std::unique_lock guard(gateLock);
            gateChanged.wait(guard, [this] { return gateOpen; });
            ++screenTests;
            --screenTestsRunning;
            return screen.load();
        };
        e.followMicrophone = [this] { ++microphoneLooks; };
        e.requestScreenRecording = [this] { ++screenRequests; };
        e.requestMicrophone = [this] {
            const bool granted = microphoneAnswer.load();
            setMicrophone(granted);
            return granted;
        };
        e.permissions = &permissions;
        e.makeTimer = [this](std::chrono::milliseconds every, std::function<void()> onFire) {
            interval = every;
            fire = std::move(onFire);
            ++timersAlive;
            auto timer = std::make_unique<QObject>();
            QObject::connect(timer.get(), &QObject::destroyed, [this] { --timersAlive; });
            return timer;
        };
        return e;
    }
};

class FirstRunWindowTest : public ::testing::Test
{
protected:
    // The test program's environment provides the offscreen application.
    OnboardingView *view() const
    {
        return controller.window() ? controller.window()->findChild<OnboardingView *>() : nullptr;
    }

    static bool shows(PermissionRow *row, bool granted)
    {
        return row->isGranted() == granted && row->checkmark()->isHidden() == !granted &&
               row->allowButton()->isHidden() == granted;
    }

    // A test blocked at the gate would keep the window's end waiting for it.
    void TearDown() override { system.setGate(true); }

    // Waits until every test started so far has answered.
    void settle(int screenTests)
    {
        ASSERT_TRUE(waitUntil([&] { return system.screenTests >= screenTests; }));
        ASSERT_TRUE(waitUntil([&] { return !view()->permissionState().hasTestsUnderWay(); }));
        QCoreApplication::processEvents();
    }

    // The colour behind the last button, left of its label.
    QColor finishButtonColour() const
    {
        QPushButton *button = view()->finishButton();
        return button->grab().toImage().pixelColor(16, button->height() / 2);
    }

    TemporaryDirectory folder;
    UserDefaults defaults{(folder.path() / "settings.ini").string()};
    FakeSystem system;
    OnboardingWindowController controller{defaults, [this] { return system.environment(); }};
};

struct StateCase
{
    const char *name;
    bool screen, microphone;
    const char *button;
    bool accent;
};

void PrintTo(const StateCase &c, std::ostream *out)
{
    *out << c.name;
}

class FirstRunStates : public FirstRunWindowTest, public ::testing::WithParamInterface<StateCase>
{
};

TEST_P(FirstRunStates, RowsAndButtonFollowThePermissions)
{
    const StateCase &c = GetParam();
    system.screen = c.screen;
    if (c.microphone)
        system.setMicrophone(true);

    controller.showOnboarding();
    settle(1);

    QWidget *window = controller.window();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), "Welcome to Lumora");
    EXPECT_EQ(window->size(), QSize(500, 580));
    EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(window->windowFlags() & Qt::WindowMinimizeButtonHint);
    OnboardingView *v = view();
    EXPECT_TRUE(shows(v->screenRecordingRow(), c.screen));
    EXPECT_TRUE(shows(v->microphoneRow(), c.microphone));
    EXPECT_EQ(v->screenRecordingRow()->optionalBadge(), nullptr);
    ASSERT_NE(v->microphoneRow()->optionalBadge(), nullptr);
    EXPECT_EQ(v->microphoneRow()->optionalBadge()->text(), "OPTIONAL");
    // Only the permissions that apply here are listed, and the window says
    // where capture, off at first, is switched on.
    // (The row is no Q_OBJECT: a QObject cast would take any widget for one.)
    const QList<QWidget *> widgets = v->findChildren<QWidget *>();
    EXPECT_EQ(std::count_if(widgets.begin(), widgets.end(), [](QWidget *w) { return dynamic_cast<PermissionRow *>(w); }), 2);
    EXPECT_TRUE(v->captureNote()->isVisible());
    EXPECT_TRUE(v->captureNote()->text().contains("switch it on in Lumora's menu")) << v->captureNote()->text().toStdString();
    EXPECT_EQ(v->finishButton()->text(), c.button);
    EXPECT_TRUE(v->finishButton()->isEnabled());
    const QColor expected = c.accent ? window->palette().color(QPalette::Highlight) : QColor(128, 128, 128);
    EXPECT_EQ(finishButtonColour().rgb(), expected.rgb());

    keepPicture(window->grab(), QStringLiteral("first-run-%1.png").arg(c.name));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FirstRunStates,
    ::testing::Values(StateCase{"none", false, false, "Continue Anyway", false},
                      StateCase{"microphoneOnly", false, true, "Continue Anyway", false},
                      StateCase{"requiredWithoutMicrophone", true, false, "Get Started", true},
                      StateCase{"all", true, true, "Get Started", true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(FirstRunWindowTest, WithoutAnIconThemeEveryRowShowsItsSymbolAndNoTextIsCutOff)
{
    LayoutChecks::useNoDesktopIconTheme();
    system.screen = true; // one granted row shows the check mark
    controller.showOnboarding();
    settle(1);
    QWidget *window = controller.window();
    ASSERT_NE(window, nullptr);
    OnboardingView *v = view();
    for (PermissionRow *row : {v->screenRecordingRow(), v->microphoneRow()}) {
        const auto *symbol = row->findChild<QLabel *>(QStringLiteral("symbol"));
        ASSERT_TRUE(symbol);
        EXPECT_TRUE(LayoutChecks::drawsSomething(symbol->pixmap()));
    }
    EXPECT_TRUE(LayoutChecks::drawsSomething(v->screenRecordingRow()->checkmark()->pixmap()));
    // The window has one size.
    for (const std::string &problem : LayoutChecks::textProblems(window, QStringLiteral("first-run")))
        ADD_FAILURE() << problem;
    for (const std::string &problem : LayoutChecks::blankSymbols(window, {}))
        ADD_FAILURE() << problem;
    keepPicture(window->grab(), QStringLiteral("first-run-no-icon-theme.png"));
}

TEST_F(FirstRunWindowTest, ShowsAPermissionGrantedOutsideTheWindowAtTheNextSecond)
{
    system.screen = true;
    system.setGate(false);
    controller.showOnboarding();
    ASSERT_EQ(system.interval, std::chrono::seconds(1));

    // Before the first screen-recording test answers, row 1 still asks.
    QCoreApplication::processEvents();
    EXPECT_TRUE(shows(view()->screenRecordingRow(), false));
    EXPECT_EQ(view()->finishButton()->text(), "Continue Anyway");
    system.setGate(true);
    settle(1);
    EXPECT_TRUE(shows(view()->screenRecordingRow(), true));
    EXPECT_EQ(view()->finishButton()->text(), "Get Started");

    // Granted and withdrawn elsewhere: each tick shows the new state.
    system.setMicrophone(true);
    system.screen = false;
    system.fire();
    settle(2);
    EXPECT_TRUE(shows(view()->microphoneRow(), true));
    EXPECT_TRUE(shows(view()->screenRecordingRow(), false));
    EXPECT_EQ(view()->finishButton()->text(), "Continue Anyway");
}

TEST_F(FirstRunWindowTest, AllowAsksWithoutTouchingTheFlagsExceptForTheMicrophoneAnswer)
{
    controller.showOnboarding();
    settle(1);
    OnboardingView *v = view();

    v->screenRecordingRow()->allowButton()->click();
    EXPECT_EQ(system.screenRequests, 1);
    EXPECT_FALSE(v->hint()->isHidden());
    EXPECT_TRUE(v->hint()->text().contains("X display"));
    // Advice to act on reads as plainly as the rest of the window's text.
    EXPECT_GE(textContrast(v->hint()), 4.5);
    // The advice, the note on capture and the rows all fit in the window's one size.
    for (const std::string &problem : LayoutChecks::textProblems(v->window(), QStringLiteral("first-run-hint")))
        ADD_FAILURE() << problem;
    keepPicture(v->window()->grab(), QStringLiteral("first-run-hint.png"));
    QCoreApplication::processEvents();
    EXPECT_TRUE(shows(v->screenRecordingRow(), false));

    // A refusal keeps the button; consent shows the checkmark before the next tick.
    system.microphoneAnswer = false;
    bool answered = false;
    QObject::connect(&v->permissionState(), &PermissionState::microphoneRequestAnswered, v,
                     [&answered] { answered = true; });
    v->microphoneRow()->allowButton()->click();
    ASSERT_TRUE(waitUntil([&] { return answered; }));
    EXPECT_TRUE(shows(v->microphoneRow(), false));
    system.microphoneAnswer = true;
    v->microphoneRow()->allowButton()->click();
    EXPECT_TRUE(waitUntil([&] { return v->microphoneRow()->isGranted(); }));
    EXPECT_TRUE(shows(v->microphoneRow(), true));
    keepPicture(v->window()->grab(), QStringLiteral("first-run-after-allow.png"));
}

TEST_F(FirstRunWindowTest, ClosingKeepsTheWindowAndFinishingReleasesIt)
{
    controller.showOnboarding();
    settle(1);
    QWidget *first = controller.window();

    // The close button (the close event the window manager sends) keeps the
    // window and its state; its tests stop until it is shown again.
    first->close();
    EXPECT_FALSE(first->isVisible());
    EXPECT_EQ(system.timersAlive, 0);
    controller.showOnboarding();
    EXPECT_EQ(controller.window(), first);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(system.timersAlive, 1);
    EXPECT_FALSE(defaults.contains("hasCompletedOnboarding"));

    // "Continue Anyway" also ends the first run.
    ASSERT_EQ(view()->finishButton()->text(), "Continue Anyway");
    QPointer<QWidget> released(first);
    view()->finishButton()->click();
    EXPECT_TRUE(defaults.boolValue("hasCompletedOnboarding", false));
    EXPECT_EQ(controller.window(), nullptr);
    // Outside a running event loop, deferred deletions wait to be sent.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(released.isNull());
    EXPECT_EQ(system.timersAlive, 0);

    // Later, from the popover: a fresh window whose flags are tested afresh.
    system.screen = true;
    controller.showOnboarding();
    ASSERT_NE(controller.window(), nullptr);
    EXPECT_EQ(system.timersAlive, 1);
    settle(2);
    EXPECT_TRUE(shows(view()->screenRecordingRow(), true));
}

// A window that goes while its test is under way goes at once: the test ends
// later, on the permissions manager's threads, and its answer is dropped.
TEST_F(FirstRunWindowTest, AWindowGoesWithoutWaitingForItsTestUnderWay)
{
    system.setGate(false);
    controller.showOnboarding();
    ASSERT_TRUE(waitUntil([&] { return system.screenTestsRunning == 1; }));
    QPointer<QWidget> window(controller.window());

    // The test answers once the window has gone. A window that waited for it
    // would wait until this gives up and lets the test answer anyway.
    std::mutex goneLock;
    std::condition_variable goneChanged;
    bool gone = false;
    std::thread answer([&] {
        std::unique_lock guard(goneLock);
        goneChanged.wait_for(guard, timeForLiveProgram(std::chrono::seconds(5)), [&] { return gone; });
        guard.unlock();
        system.setGate(true);
    });
    view()->finishButton()->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const int runningWhenGone = system.screenTestsRunning;
    {
        std::lock_guard guard(goneLock);
        gone = true;
    }
    goneChanged.notify_all();
    answer.join();
    EXPECT_TRUE(window.isNull());
    EXPECT_EQ(runningWhenGone, 1);

    // The test ends afterwards, and its answer reaches nothing of the window.
    EXPECT_TRUE(waitUntil([&] { return system.screenTests == 1 && system.screenTestsRunning == 0; }));
    QCoreApplication::processEvents();
}

} // namespace
