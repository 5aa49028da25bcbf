#include "Capture/CaptureScheduler.h"
#include "CaptureFakes.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>

#include <QCoreApplication>

using namespace std::chrono_literals;

namespace {

// A stream manager whose answers the test scripts.
class FakeManager : public ScreenCaptureManager
{
public:
    FakeManager() : ScreenCaptureManager(nullptr, Clock::system()) {}

    void setupStreamForActiveDisplay() override
    {
        if (setupHook)
            setupHook();
    }
    void updateDisplayIfNeeded() override
    {
        ++displayChecks;
        if (!displayError.empty())
            throw ScreenSourceError(displayError);
    }
    bool restartStream() override
    {
        ++restarts;
        restartTimes.push_back(clock ? clock->steadyNow() : Clock::SteadyTime{});
        return restartSucceeds;
    }
    StreamStats getStreamStats() const override
    {
        ++statsReads;
        return stats;
    }
    void stop() override { ++stops; }
    std::shared_ptr<CaptureStreamOutput> streamOutput() const override { return output; }

    std::function<void()> setupHook;
    std::string displayError;
    bool restartSucceeds = false;
    StreamStats stats{true, 0, std::nullopt};
    std::shared_ptr<CaptureStreamOutput> output;
    Clock *clock = nullptr;
    std::atomic<int> displayChecks{0};
    std::atomic<int> restarts{0};
    mutable std::atomic<int> statsReads{0};
    std::atomic<int> stops{0};
    std::vector<Clock::SteadyTime> restartTimes;
};

class FakeWorkspace : public Workspace
{
public:
    std::optional<RunningApplication> frontmostApplication() override { return application; }
    std::optional<std::string> focusedWindowTitle(const RunningApplication &) override
    {
        if (titleDelay.count() && clock)
            clock->advance(titleDelay);
        return title;
    }
    std::optional<RunningApplication> application;
    std::optional<std::string> title;
    std::chrono::seconds titleDelay{0};
    ManualClock *clock = nullptr;
};

class FakeDetector : public MeetingDetector
{
public:
    MeetingState checkForMeetingStart(const std::optional<std::string> &bundleId,
                                      const std::optional<std::string> &windowTitle) override
    {
        ++checks;
        lastBundleId = bundleId;
        lastTitle = windowTitle;
        return meeting;
    }
    bool isSuppressed(const MeetingState &) const override { return suppressedAnswers.empty() ? false : next(); }
    bool noteSuppressedMeetingProbe() override
    {
        ++probes;
        return probeAnswer;
    }
    void clearSuppression() override { ++clears; }
    void startTracking(const MeetingState &) override { ++tracking; }
    void stopTracking() override { --tracking; }
    bool shouldStopRecording(std::function<void()> onStop) override
    {
        stopAction = std::move(onStop);
        return false;
    }

    bool next() const
    {
        bool answer = suppressedAnswers.front();
        if (suppressedAnswers.size() > 1)
            suppressedAnswers.erase(suppressedAnswers.begin());
        return answer;
    }

    MeetingState meeting;
    mutable std::vector<bool> suppressedAnswers;
    bool probeAnswer = false;
    int checks = 0, probes = 0, clears = 0, tracking = 0;
    std::optional<std::string> lastBundleId, lastTitle;
    std::function<void()> stopAction;
};

class FakeHost : public CaptureScheduler::MeetingHost
{
public:
    bool isRecording() const override { return recording; }
    bool isMeetingRecording() const override { return meetingFlag; }
    void setMeetingRecording(bool value) override { meetingFlag = value; events.push_back(value ? "meeting+" : "meeting-"); }
    void setAudioRecording(bool value) override { events.push_back(value ? "audio+" : "audio-"); }
    void startMeetingRecording(const std::string &app, const std::optional<std::string> &) override
    {
        events.push_back("start " + app);
        if (!startError.empty())
            throw std::runtime_error(startError);
        recording = true;
    }
    void stopMeetingRecording() override
    {
        events.push_back("stop");
        recording = false;
    }
    bool recording = false;
    bool meetingFlag = false;
    std::string startError;
    std::vector<std::string> events;
};

struct CaptureSchedulerTest : ::testing::Test
{
    int argc = 1;
    char name[8] = "tests";
    char *argv[1] = {name};
    QCoreApplication application{argc, argv};

    RecordingClock clock;
    std::shared_ptr<FakeManager> manager = std::make_shared<FakeManager>();
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    FakeDetector detector;
    struct Processed
    {
        std::optional<std::string> bundleId;
        std::optional<std::string> title;
    };
    std::vector<Processed> processed;
    std::atomic<FrameOutcome> outcome{FrameOutcome::stored}; // what the frame sink answers
    int callbacks = 0;
    std::vector<FrameOutcome> outcomes; // handed to the callback
    LogCapture logs;
    ConsoleCapture console;
    std::shared_ptr<CaptureScheduler> scheduler;

    void SetUp() override
    {
        manager->clock = &clock;
        workspace->clock = &clock;
        workspace->application = RunningApplication{"org.gnome.Terminal", "Terminal", 42, 1};
        workspace->title = "~/src";
        CaptureScheduler::Collaborators collaborators;
        collaborators.screenCaptureManager = manager;
        collaborators.frameSink = [this](std::shared_ptr<const Image>, const std::optional<RunningApplication> &app,
                                         const std::optional<std::string> &title) {
            processed.push_back({app ? app->bundleIdentifier : std::nullopt, title});
            return outcome.load();
        };
        collaborators.meetingDetector = &detector;
        collaborators.meetingHost = host;
        collaborators.workspace = workspace;
        collaborators.clock = &clock;
        scheduler = CaptureScheduler::create(5.0, std::move(collaborators));
        scheduler->start([this](FrameOutcome handed) {
            ++callbacks;
            outcomes.push_back(handed);
        });
        ASSERT_TRUE(waitUntil([&] { return scheduler->isTimerRunning(); }));
        // The first tick runs as soon as the timer is set.
        ASSERT_TRUE(waitUntil([&] { return !scheduler->tickGate().inFlight; }));
    }

    void TearDown() override { scheduler->stop(); }

    // One admitted tick, run to its end.
    void tick()
    {
        scheduler->captureAndProcess();
        ASSERT_TRUE(waitUntil([&] { return !scheduler->tickGate().inFlight; }));
    }
    void giveFrame()
    {
        manager->output = std::make_shared<CaptureStreamOutput>(clock);
        manager->output->didOutputFrame(Image::filled(4, 4));
    }
};

TEST(CaptureTickGateTest, AdmitsOneTickAndRecoversOnlyAfterThirtySeconds)
{
    CaptureTickGate gate;
    const Clock::SteadyTime t0{};
    EXPECT_EQ(gate.begin(t0).kind, CaptureTickGate::Decision::start);
    EXPECT_EQ(gate.begin(t0 + 30s).kind, CaptureTickGate::Decision::skip);
    const auto recovered = gate.begin(t0 + 30s + 1ms);
    EXPECT_EQ(recovered.kind, CaptureTickGate::Decision::recover);
    EXPECT_EQ(recovered.generation, 2);
    gate.end(1); // the hung tick ends late
    EXPECT_TRUE(gate.inFlight);
    gate.end(2);
    EXPECT_FALSE(gate.inFlight);
    EXPECT_EQ(gate.begin(t0 + 31s).generation, 3);
}

TEST_F(CaptureSchedulerTest, TickWithFrameHandsItOnAndPrintsTheCaptureLine)
{
    giveFrame();
    console.clear();
    tick();
    ASSERT_EQ(processed.size(), 1u);
    EXPECT_EQ(processed[0].bundleId, "org.gnome.Terminal");
    EXPECT_EQ(processed[0].title, "~/src");
    EXPECT_TRUE(console.contains("[2023-11-14T22:13:20Z] Captured: Terminal - ~/src"));
    EXPECT_TRUE(waitUntil([&] { return callbacks == 1; }));

    workspace->application.reset();
    console.clear();
    tick();
    EXPECT_TRUE(console.contains("[2023-11-14T22:13:20Z] Captured: Unknown - No title"));
    EXPECT_EQ(detector.lastBundleId, std::nullopt);
    EXPECT_EQ(scheduler->totalSuccessfulCaptures(), 2);

    // A frame the processor skips (a duplicate, an excluded application) is
    // handed on, but no line claims it was captured.
    outcome = FrameOutcome::skipped;
    console.clear();
    tick();
    EXPECT_EQ(processed.size(), 3u);
    EXPECT_TRUE(console.linesStartingWith("[").empty()) << console.lines().size();
    EXPECT_TRUE(waitUntil([&] { return callbacks == 3; }));
}

// With a Lumora window in front every frame is skipped: the counts, the log and
// what the central state hears say so, and the stop line reports attempts,
// frames captured and skips as they were.
TEST_F(CaptureSchedulerTest, FramesSkippedForALumoraWindowAreCountedAsSkipped)
{
    giveFrame();
    const std::int64_t attemptsBefore = scheduler->totalCaptureAttempts();
    tick(); // stored
    outcome = FrameOutcome::skippedOwnWindow;
    for (int i = 0; i < 3; ++i)
        tick();
    outcome = FrameOutcome::skipped;
    tick();
    outcome = FrameOutcome::stored;
    tick();
    manager->output.reset(); // an attempt without a frame
    tick();

    EXPECT_EQ(scheduler->totalCaptureAttempts() - attemptsBefore, 7);
    const std::int64_t stored = scheduler->totalFramesStored();
    EXPECT_EQ(scheduler->totalSkippedForOwnWindow(), 3);
    EXPECT_EQ(scheduler->totalSkipped(), 1);
    ASSERT_TRUE(waitUntil([&] { return outcomes.size() >= 6; }));
    const std::vector<FrameOutcome> lastSix(outcomes.end() - 6, outcomes.end());
    EXPECT_EQ(lastSix, (std::vector<FrameOutcome>{FrameOutcome::stored, FrameOutcome::skippedOwnWindow,
                                                  FrameOutcome::skippedOwnWindow, FrameOutcome::skippedOwnWindow,
                                                  FrameOutcome::skipped, FrameOutcome::stored}));
    // Said once when it begins and once when it ends, not every tick.
    const auto said = [&](const char *line) {
        const std::vector<std::string> lines = logs.lines();
        return std::count(lines.begin(), lines.end(), std::string("CaptureScheduler: ") + line);
    };
    EXPECT_EQ(said("Lumora window in front - capture paused"), 1);
    EXPECT_EQ(said("Lumora window no longer in front - capture resumed"), 1);

    scheduler->stop();
    const std::string expected = "CaptureScheduler: CaptureScheduler stopping. Stats: " +
                                 std::to_string(scheduler->totalCaptureAttempts()) + " attempts, " +
                                 std::to_string(stored) +
                                 " frames captured, 3 skipped while a Lumora window was in front, 1 skipped as "
                                 "unchanged, excluded or private";
    EXPECT_TRUE(logs.contains(expected)) << expected;
}

TEST_F(CaptureSchedulerTest, RunningTickIsSkippedAndRecoveredAfterThirtySeconds)
{
    // A frame processor that holds the tick until the test lets it go.
    std::mutex gate;
    std::unique_lock held(gate);
    std::atomic<bool> inLookup{false};
    giveFrame();
    scheduler->stop();
    CaptureScheduler::Collaborators collaborators;
    collaborators.screenCaptureManager = manager;
    collaborators.frameSink = [&](std::shared_ptr<const Image>, const std::optional<RunningApplication> &,
                                  const std::optional<std::string> &) {
        inLookup = true;
        std::lock_guard wait(gate);
        return FrameOutcome::stored;
    };
    collaborators.meetingDetector = &detector;
    collaborators.workspace = workspace;
    collaborators.clock = &clock;
    scheduler = CaptureScheduler::create(5.0, std::move(collaborators));

    scheduler->captureAndProcess();
    ASSERT_TRUE(waitUntil([&] { return inLookup.load(); }));
    clock.advance(30s);
    scheduler->captureAndProcess();
    EXPECT_TRUE(logs.contains("CaptureScheduler: Skipping capture tick — previous tick still running"));
    EXPECT_EQ(scheduler->totalCaptureAttempts(), 1);

    clock.advance(1s);
    giveFrame();
    scheduler->captureAndProcess();
    EXPECT_TRUE(logs.contains("CaptureScheduler: Capture tick hung >30s — recovering and restarting stream"));
    ASSERT_TRUE(waitUntil([&] { return manager->restarts == 1 && scheduler->totalCaptureAttempts() == 2; }));
    EXPECT_EQ(scheduler->tickGate().generation, 2);

    held.unlock();
    ASSERT_TRUE(waitUntil([&] { return !scheduler->tickGate().inFlight; }));
    EXPECT_EQ(scheduler->totalSuccessfulCaptures(), 2);
}

TEST_F(CaptureSchedulerTest, NilFrameLadderRestartsAtThreeTwelveAndThirtySix)
{
    // The set-up tick already counted one missing frame.
    ASSERT_EQ(scheduler->consecutiveNilFrames(), 1);
    EXPECT_TRUE(logs.contains("CaptureScheduler: captureFrame returned nil"));
    std::vector<int> restartAt;
    for (int n = 2; n <= 37; ++n) {
        const int before = manager->restarts;
        tick();
        if (manager->restarts != before)
            restartAt.push_back(n);
    }
    EXPECT_EQ(restartAt, (std::vector<int>{3, 12, 36}));
    EXPECT_EQ(clock.sleeps(), (std::vector<double>{3.0, 5.0}));
    EXPECT_EQ(scheduler->consecutiveNilFrames(), 1) << "the count starts again after 36";
    EXPECT_EQ(scheduler->consecutiveRestartFailures(), 2);
    EXPECT_TRUE(logs.contains("CaptureScheduler: Watchdog restart failed (1 consecutive failures)"));
    EXPECT_TRUE(logs.contains("CaptureScheduler: All restart attempts exhausted. Capture is dead. Restart failures: 2"));
}

TEST_F(CaptureSchedulerTest, SuccessfulRestartStartsTheCountAgainAndAFrameLogsRecovery)
{
    manager->restartSucceeds = true;
    tick();
    tick(); // the third: restart succeeds
    EXPECT_EQ(manager->restarts, 1);
    EXPECT_EQ(scheduler->consecutiveNilFrames(), 0);
    tick();
    giveFrame();
    tick();
    EXPECT_TRUE(logs.contains("CaptureScheduler: Capture recovered after 1 nil frames, 0 errors"));
    EXPECT_EQ(scheduler->consecutiveNilFrames(), 0);
}

TEST_F(CaptureSchedulerTest, ErrorLadderLogsAtItsCountsAndANilFrameResetsIt)
{
    manager->displayError = "The X display cannot be opened";
    logs.clear();
    for (int m = 1; m <= 40; ++m)
        tick();
    const auto lines = logs.lines();
    std::vector<std::string> errorLines;
    for (const auto &line : lines)
        if (line.find("capture error") != std::string::npos || line.find("Capture error") != std::string::npos)
            errorLines.push_back(line);
    EXPECT_EQ(errorLines, (std::vector<std::string>{
                              "CaptureScheduler: Capture error: The X display cannot be opened",
                              "CaptureScheduler: 5 consecutive capture errors - last error: The X display cannot be opened",
                              "CaptureScheduler: 20 consecutive capture errors - capture is broken",
                              "CaptureScheduler: 40 consecutive capture errors - capture is broken",
                          }));
    EXPECT_EQ(manager->restarts, 0) << "errors ask for no restart";
    EXPECT_EQ(scheduler->consecutiveNilFrames(), 0);

    manager->displayError.clear();
    tick();
    EXPECT_EQ(scheduler->consecutiveErrors(), 0);
    EXPECT_EQ(scheduler->consecutiveNilFrames(), 1);
}

TEST_F(CaptureSchedulerTest, ScreenSaverSkipsTheFrameButRunsTheMeetingCheck)
{
    giveFrame();
    clock.advance(200s);
    const int checks = detector.checks;
    const int displayChecks = manager->displayChecks;
    for (const char *id : {"com.apple.ScreenSaver.Engine", "com.apple.loginwindow"}) {
        workspace->application = RunningApplication{id, "ScreenSaver", 0, 0};
        tick();
    }
    EXPECT_EQ(detector.checks, checks + 2);
    EXPECT_EQ(manager->displayChecks, displayChecks);
    EXPECT_EQ(manager->statsReads, 0) << "no health check";
    EXPECT_TRUE(processed.empty());
    EXPECT_EQ(scheduler->totalCaptureAttempts(), 3);
    EXPECT_EQ(scheduler->consecutiveNilFrames(), 1);
}

TEST_F(CaptureSchedulerTest, HealthCheckRunsOnlyAfterMoreThan120Seconds)
{
    manager->stats = {false, 4, std::nullopt};
    clock.advance(120s);
    tick();
    EXPECT_EQ(manager->statsReads, 0);
    clock.advance(1s);
    tick();
    EXPECT_EQ(manager->statsReads, 1);
    EXPECT_TRUE(logs.contains("CaptureScheduler: Health check: stream unhealthy (failures: 4). Attempting restart."));
    EXPECT_TRUE(logs.contains("CaptureScheduler: Health check restart failed (1 consecutive)"));

    // Healthy, but the newest frame is old: forced restart.
    clock.advance(121s);
    manager->stats = {true, 0, clock.now() - 125s};
    manager->restartSucceeds = true;
    tick();
    EXPECT_TRUE(logs.contains("CaptureScheduler: Health check: no frames for 125s despite healthy stream. Forcing restart."));
    EXPECT_EQ(scheduler->consecutiveRestartFailures(), 0);
}

TEST_F(CaptureSchedulerTest, LateWindowTitleIsNotUsed)
{
    giveFrame();
    workspace->titleDelay = 4s;
    tick();
    ASSERT_EQ(processed.size(), 1u);
    EXPECT_EQ(processed[0].title, std::nullopt);
    EXPECT_TRUE(logs.contains(
        "CaptureScheduler: Window-title fetch timed out (app unresponsive?) — skipping title this tick"));
}

TEST_F(CaptureSchedulerTest, MeetingCheckStartsStopsAndHonoursSuppression)
{
    detector.meeting = {true, "Zoom", "Zoom Meeting", "us.zoom.xos"};

    // A suppressed meeting is not recorded again.
    detector.suppressedAnswers = {true};
    tick();
    EXPECT_TRUE(host->events.empty());

    // A failing start clears the tracking and both flags.
    detector.suppressedAnswers.clear();
    host->startError = "noDisplay";
    tick();
    EXPECT_TRUE(console.contains("Failed to start meeting recording: noDisplay"));
    EXPECT_EQ(host->events, (std::vector<std::string>{"meeting+", "audio+", "start Zoom", "meeting-", "audio-"}));
    EXPECT_EQ(detector.tracking, 0);

    // A stop by the user while the recorder starts stops it again.
    host->events.clear();
    host->startError.clear();
    detector.suppressedAnswers = {false, true};
    tick();
    EXPECT_TRUE(console.contains("Meeting recording stopped by user while starting — honouring stop"));
    EXPECT_EQ(host->events,
              (std::vector<std::string>{"meeting+", "audio+", "start Zoom", "stop", "meeting-", "audio-"}));

    // A recording the user started by hand is never stopped and no detection runs.
    host->events.clear();
    host->recording = true;
    host->meetingFlag = false;
    const int checks = detector.checks;
    tick();
    EXPECT_EQ(detector.checks, checks);
    EXPECT_FALSE(detector.stopAction);

    // An automatic recording gets the stop action, which stops it on the main thread.
    host->meetingFlag = true;
    tick();
    ASSERT_TRUE(detector.stopAction);
    detector.stopAction();
    EXPECT_TRUE(waitUntil([&] { return !host->recording; }));
    EXPECT_EQ(host->events, (std::vector<std::string>{"stop", "meeting-", "audio-"}));
}

TEST_F(CaptureSchedulerTest, NoMeetingClearsSuppressionWhenTheProbeSaysSo)
{
    detector.probeAnswer = true;
    tick();
    EXPECT_GE(detector.clears, 1);
    EXPECT_TRUE(host->events.empty());
}

TEST_F(CaptureSchedulerTest, WakeRestartResetsTheLadderOnlyOnSuccess)
{
    tick(); // two missing frames now
    scheduler->restartStreamAfterWake();
    EXPECT_EQ(scheduler->consecutiveNilFrames(), 2);
    EXPECT_TRUE(logs.contains("CaptureScheduler: Stream restart after wake failed — will retry via watchdog"));
    manager->restartSucceeds = true;
    scheduler->restartStreamAfterWake();
    EXPECT_EQ(scheduler->consecutiveNilFrames(), 0);
}

TEST_F(CaptureSchedulerTest, ASecondStopFindsNothingToDo)
{
    // Quitting halts capture and then releases it, and both stop the scheduler.
    scheduler->stop();
    scheduler->stop();
    const std::vector<std::string> lines = logs.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string &line) {
                                return line.starts_with("CaptureScheduler: CaptureScheduler stopping. Stats: ");
                            }),
              1);
    EXPECT_EQ(manager->stops, 1);
    EXPECT_FALSE(scheduler->isTimerRunning());
}

TEST(CaptureSchedulerStartTest, StopDuringStartUpStartsNoTimer)
{
    int argc = 1;
    char name[] = "tests";
    char *argv[] = {name};
    QCoreApplication application(argc, argv);
    auto manager = std::make_shared<FakeManager>();
    std::mutex gate;
    std::unique_lock held(gate);
    std::atomic<bool> settingUp{false};
    std::atomic<bool> setupDone{false};
    manager->setupHook = [&] {
        settingUp = true;
        std::lock_guard wait(gate);
        setupDone = true;
    };
    CaptureScheduler::Collaborators collaborators;
    collaborators.screenCaptureManager = manager;
    collaborators.workspace = std::make_shared<FakeWorkspace>();
    FakeDetector detector;
    collaborators.meetingDetector = &detector;
    auto scheduler = CaptureScheduler::create(5.0, std::move(collaborators));
    scheduler->start([](FrameOutcome) {});
    ASSERT_TRUE(waitUntil([&] { return settingUp.load(); }));
    scheduler->stop();
    held.unlock();
    // Once the set-up has ended, whatever it handed to the main thread is queued.
    ASSERT_TRUE(waitUntil([&] { return setupDone.load() && !scheduler->isStartingUp(); }));
    QCoreApplication::sendPostedEvents();
    EXPECT_FALSE(scheduler->isTimerRunning());
    EXPECT_EQ(scheduler->totalCaptureAttempts(), 0);
    EXPECT_EQ(manager->stops, 1);
}

} // namespace
