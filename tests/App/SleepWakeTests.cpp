#include "AppTestSupport.h"

#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace {

// A private bus that stands in for the system bus, with logind played by a script
// that announces one sleep and one wake.
class PrivateSystemBus
{
public:
    PrivateSystemBus()
    {
        if (QStandardPaths::findExecutable("dbus-daemon").isEmpty())
            return;
        m_daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address"});
        if (!m_daemon.waitForReadyRead(5000))
            return;
        m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
        m_environment.set("DBUS_SYSTEM_BUS_ADDRESS", m_address.toStdString());
    }
    ~PrivateSystemBus()
    {
        for (QProcess *process : {&m_logind, &m_daemon}) {
            process->kill();
            process->waitForFinished();
        }
    }
    bool isUp() const { return !m_address.isEmpty(); }

    // True once the stand-in owns its name; the signals follow shortly after.
    bool announceSleepAndWake()
    {
        m_logind.start("/usr/bin/python3", {LUMORA_FAKE_LOGIND, "0.3"});
        return m_logind.waitForReadyRead(5000) && m_logind.readLine().startsWith("ready");
    }

private:
    QProcess m_daemon;
    QProcess m_logind;
    QString m_address;
    ScopedEnvironment m_environment;
};

// Qt connects to the system bus once for a process, at its first use, and
// keeps that connection: each case runs in a process of its own, which makes
// its stand-in bus and its state there and ends them before it ends.
struct SleepWakeFixture : ::testing::Test
{
    void SetUp() override
    {
        if (QStandardPaths::findExecutable("dbus-daemon").isEmpty())
            GTEST_SKIP() << "dbus-daemon is not available for a private system bus";
        if (QProcess::execute("/usr/bin/python3", {"-c", "import dbus"}) != 0)
            GTEST_SKIP() << "python3-dbus is not installed";
    }

    // What a case sees: the stand-in bus, the harness, and a state that
    // observes sleep and wake on that bus.
    struct Case
    {
        PrivateSystemBus bus;
        AppStateHarness h;

        std::unique_ptr<AppState> makeObservingState()
        {
            auto env = h.environment();
            env.observeSleepAndWake = true;
            return h.makeState(std::move(env));
        }
    };
};

TEST_F(SleepWakeFixture, SleepStopsAMeetingRecordingWithoutSuppressingIt)
{
    runInOwnProcess([] {
        Case c;
        ASSERT_TRUE(c.bus.isUp());
        auto state = c.makeObservingState();
        state->setIsCapturing(true);
        state->setIsMeetingRecording(true);
        state->setIsAudioRecording(true);
        c.h.recorder.startMeetingRecording("Zoom", std::nullopt);
        ConsoleCapture console;

        ASSERT_TRUE(c.bus.announceSleepAndWake());
        ASSERT_TRUE(waitUntil([&] { return console.contains("AppState: System woke up"); }));
        EXPECT_TRUE(console.contains("AppState: System going to sleep"));
        EXPECT_TRUE(console.contains("AppState: Stopping recording before sleep (meeting=true)"));
        EXPECT_FALSE(state->isAudioRecording());
        EXPECT_FALSE(state->isMeetingRecording());
        EXPECT_FALSE(c.h.recorder.isRecording());
        EXPECT_EQ(c.h.suppressions, 0);
        // Capture keeps running through sleep, and wake rebuilds its stream.
        EXPECT_TRUE(state->isCapturing());
        EXPECT_EQ(c.h.capture.stops, 0);
        EXPECT_EQ(c.h.capture.wakeRestarts, 1);
    });
}

TEST_F(SleepWakeFixture, SleepStopsAManualRecordingAndWakeWithCaptureOffRestartsNothing)
{
    runInOwnProcess([] {
        Case c;
        ASSERT_TRUE(c.bus.isUp());
        auto state = c.makeObservingState();
        state->setIsAudioRecording(true);
        ASSERT_TRUE(waitUntil([&] { return c.h.recorder.isRecording(); }));
        ConsoleCapture console;

        ASSERT_TRUE(c.bus.announceSleepAndWake());
        ASSERT_TRUE(waitUntil([&] { return console.contains("AppState: System woke up"); }));
        EXPECT_TRUE(console.contains("AppState: Stopping recording before sleep (meeting=false)"));
        EXPECT_FALSE(c.h.recorder.isRecording());
        EXPECT_FALSE(state->isAudioRecording());
        EXPECT_EQ(c.h.capture.made, 0);
        EXPECT_EQ(c.h.capture.wakeRestarts, 0);
    });
}

} // namespace
