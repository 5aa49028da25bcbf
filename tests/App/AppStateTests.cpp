#include "AppTestSupport.h"

#include "App/NotificationCenter.h"
#include "Platform/Core/FileIO.h"
#include "Storage/Statement.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QTimer>

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

namespace {

using Answer = IdleReminderAlert::Answer;

TEST(AppStateSwitches, AssigningTheCurrentValueDoesNothing)
{
    AppStateHarness h;
    auto state = h.makeState();
    ConsoleCapture console;
    const bool armed = state->isIdleReminderPending();
    state->setIsCapturing(false);
    state->setIsAudioRecording(false);
    processEventsFor(50);
    EXPECT_FALSE(h.defaults.contains("screenCaptureEnabled"));
    EXPECT_TRUE(console.lines().empty());
    EXPECT_EQ(h.capture.made, 0);
    EXPECT_EQ(state->isIdleReminderPending(), armed);
}

TEST(AppStateSwitches, CaptureRunsExactlyWhileTheSwitchIsOn)
{
    AppStateHarness h;
    auto state = h.makeState();
    ConsoleCapture console;
    ASSERT_TRUE(state->isIdleReminderPending());

    state->setIsCapturing(true);
    EXPECT_TRUE(h.defaults.boolValue("screenCaptureEnabled"));
    EXPECT_EQ(h.capture.starts, 1);
    EXPECT_FALSE(state->isIdleReminderPending());
    EXPECT_TRUE(console.contains("Capture started"));

    state->setIsCapturing(false);
    EXPECT_FALSE(h.defaults.boolValue("screenCaptureEnabled", true));
    EXPECT_EQ(h.capture.stops, 1);
    EXPECT_TRUE(state->isIdleReminderPending());
    EXPECT_TRUE(console.contains("Capture stopped"));
}

TEST(AppStateSwitches, CaptureWithoutPermissionAsksAndReturnsToOff)
{
    AppStateHarness h;
    h.permissions.screen = false;
    auto state = h.makeState();
    std::vector<bool> published;
    QObject::connect(state.get(), &AppState::isCapturingChanged, [&](bool on) { published.push_back(on); });

    state->setIsCapturing(true);
    EXPECT_FALSE(state->isCapturing());
    EXPECT_EQ(published, (std::vector<bool>{true, false}));
    EXPECT_FALSE(h.defaults.boolValue("screenCaptureEnabled", true));
    EXPECT_EQ(h.capture.made, 0);
    EXPECT_TRUE(waitUntil([&] { return h.permissions.requests == 1; }));
    EXPECT_TRUE(state->isIdleReminderPending());
}

TEST(AppStateSwitches, CaptureCallbackRecordsTheLastCaptureTime)
{
    AppStateHarness h;
    FakeCaptureRunner *runner = nullptr;
    auto env = h.environment();
    env.makeCaptureScheduler = [&](std::chrono::seconds interval) -> std::unique_ptr<CaptureRunner> {
        EXPECT_EQ(interval, std::chrono::seconds(5));
        auto made = std::make_unique<FakeCaptureRunner>(h.capture);
        runner = made.get();
        return made;
    };
    auto state = h.makeState(std::move(env));
    state->setIsCapturing(true);
    ASSERT_NE(runner, nullptr);
    EXPECT_FALSE(state->lastCaptureTime());
    runner->callback(FrameOutcome::stored);
    EXPECT_TRUE(waitUntil([&] { return state->lastCaptureTime().has_value(); }));
}

TEST(AppStateStartUp, CaptureReturnsOnlyWithPermissionAndTheSavedSwitch)
{
    struct Case
    {
        std::optional<bool> saved;
        bool permitted;
        bool capturing;
    };
    for (const Case &c : {Case{true, true, true}, Case{true, false, false}, Case{std::nullopt, true, false},
                          Case{false, true, false}}) {
        AppStateHarness h;
        if (c.saved)
            h.defaults.set("screenCaptureEnabled", *c.saved);
        h.permissions.screen = c.permitted;
        auto state = h.makeState();
        EXPECT_EQ(state->isCapturing(), c.capturing);
        EXPECT_EQ(state->hasScreenRecordingPermission(), c.permitted);
        // A failed test leaves the user's choice as it was.
        EXPECT_EQ(h.defaults.contains("screenCaptureEnabled"), c.saved.has_value());
        if (c.saved) {
            EXPECT_EQ(h.defaults.boolValue("screenCaptureEnabled"), *c.saved);
        }
    }
}

TEST(AppStateAudio, ManualRecordingRunsWithTheSwitch)
{
    AppStateHarness h;
    auto state = h.makeState();
    ConsoleCapture console;
    state->setIsAudioRecording(true);
    ASSERT_TRUE(waitUntil([&] { return h.recorder.isRecording(); }));
    EXPECT_EQ(h.recorder.currentMeetingApp(), std::optional<std::string>("Manual Recording"));
    EXPECT_TRUE(console.contains("Audio recording started (mic + system)"));
    EXPECT_FALSE(state->isIdleReminderPending());

    state->setIsAudioRecording(false);
    EXPECT_FALSE(h.recorder.isRecording());
    EXPECT_EQ(state->audioRecordingDuration(), 0);
    EXPECT_EQ(h.suppressions, 0);
    EXPECT_TRUE(console.contains("Audio recording stopped"));
}

// The search window's Meetings tab and the workspace reload their lists when
// told: each start, stop and completion of a recording tells them, once.
TEST(AppStateAudio, EachStartStopAndSavingOfARecordingAnnouncesTheChangedMeetingList)
{
    AppStateHarness h;
    auto state = h.makeState();
    std::vector<std::string> posted;
    QObject::connect(&NotificationCenter::shared(), &NotificationCenter::posted, state.get(),
                     [&](const QString &name) { posted.push_back(name.toStdString()); });
    const std::vector<std::string> once{"com.lumora.meetingListChanged"};
    const std::pair<const char *, std::function<void()>> steps[] = {
        {"start", [&] { h.recorder.startMeetingRecording("Zoom"); }},
        {"stop", [&] { h.recorder.stopMeetingRecording(); }},
        {"saved", [&] { h.recorder.saveRecording(); }},
    };
    for (const auto &[step, act] : steps) {
        SCOPED_TRACE(step);
        posted.clear();
        act();
        ASSERT_TRUE(waitUntil([&] { return !posted.empty(); }));
        QCoreApplication::processEvents();
        EXPECT_EQ(posted, once);
    }
}

TEST(AppStateAudio, SwitchReturnsToOffWhenTheRecordingCannotStart)
{
    struct Case
    {
        bool authorised, answer, failToStart;
        std::vector<std::string> expected;
    };
    // Nothing was recording: the recorder is not asked to stop, and nothing
    // says that a recording stopped. Either way the log and the state say why.
    for (const Case &c : {Case{false, false, false,
                               {"Failed to start audio recording: the sound server would not open its default input; "
                                "pick a working microphone in your sound settings"}},
                          Case{true, true, true, {"Failed to start audio recording: Failed to setup audio engine"}}}) {
        AppStateHarness h;
        h.microphone.authorised = c.authorised;
        h.microphone.answer = c.answer;
        h.recorder.failToStart = c.failToStart;
        auto state = h.makeState();
        ConsoleCapture console;
        state->setIsAudioRecording(true);
        EXPECT_TRUE(waitUntil([&] { return !state->isAudioRecording(); }));
        EXPECT_FALSE(h.recorder.isRecording());
        EXPECT_EQ(console.lines(), c.expected);
        EXPECT_TRUE(state->isIdleReminderPending());
        ASSERT_TRUE(state->audioRecordingRefusal());
        if (c.failToStart) {
            EXPECT_EQ(state->audioRecordingRefusal()->soundServer, std::nullopt);
            EXPECT_EQ(state->audioRecordingRefusal()->error, "Failed to setup audio engine");
        } else {
            EXPECT_EQ(state->audioRecordingRefusal()->soundServer, MicrophoneAccess::Answer::refused);
        }
        // The next try starts without the last one's reason.
        h.microphone.answer = true;
        h.recorder.failToStart = false;
        state->setIsAudioRecording(true);
        EXPECT_FALSE(state->audioRecordingRefusal());
        EXPECT_TRUE(waitUntil([&] { return h.recorder.isRecording(); }));
        state->setIsAudioRecording(false);
    }
}

TEST(AppStateAudio, MicrophoneGrantedOnRequestStartsTheRecording)
{
    AppStateHarness h;
    h.microphone.authorised = false;
    auto state = h.makeState();
    state->setIsAudioRecording(true);
    EXPECT_TRUE(waitUntil([&] { return h.recorder.isRecording(); }));
    EXPECT_EQ(h.microphone.requests, 1);
    EXPECT_TRUE(state->hasMicrophonePermission());
}

TEST(AppStateAudio, SwitchedOffBeforeTheStartRanLeavesNoRecording)
{
    AppStateHarness h;
    auto state = h.makeState();
    state->setIsAudioRecording(true);
    state->setIsAudioRecording(false);
    processEventsFor(100);
    EXPECT_FALSE(h.recorder.isRecording());
    EXPECT_EQ(h.recorder.starts, 0);
}

TEST(AppStateAudio, StoppingAMeetingByHandSuppressesIt)
{
    AppStateHarness h;
    auto state = h.makeState();
    state->setIsMeetingRecording(true);
    state->setIsAudioRecording(true);
    h.recorder.startMeetingRecording("Zoom", std::nullopt);
    processEventsFor(50);
    EXPECT_EQ(h.recorder.starts, 1); // the state itself started nothing

    state->setIsAudioRecording(false);
    EXPECT_EQ(h.suppressions, 1);
    EXPECT_FALSE(h.recorder.isRecording());
    EXPECT_FALSE(state->isMeetingRecording());
}

TEST(AppStateRepair, RecoveredRecordingsWithoutOpenJobsAreQueued)
{
    AppStateHarness h;
    // Recordings 1 to 4 were interrupted but left a sealed file; 5 left nothing.
    for (int id = 1; id <= 5; ++id) {
        const std::string path = (h.folder.path() / ("rec" + std::to_string(id) + "-mic.m4a")).string();
        if (id <= 4)
            FileIO::writeFile(path + ".enc", bytesOf("sealed"));
        ASSERT_TRUE(h.database.execute("INSERT INTO audioSegment (id, startTime, audioPath, status) VALUES (" +
                                       std::to_string(id) + ", '2025-01-01T00:00:00Z', '" + path + "', '" +
                                       (id == 2 ? "failed" : "recording") + "')"));
    }
    ASSERT_TRUE(h.database.execute(
        "INSERT INTO transcriptionJob (audioSegmentId, status, createdAt) VALUES "
        "(1, 'pending', 'x'), (2, 'running', 'x'), (3, 'completed', 'x'), (3, 'failed', 'x')"));
    auto env = h.environment();
    env.cleanupStuckRecordings = [&h] { return h.database.cleanupStuckRecordings(); };
    ConsoleCapture console;
    auto state = h.makeState(std::move(env));

    EXPECT_TRUE(h.queue.isStarted());
    EXPECT_EQ(console.linesStartingWith("AppState: Queuing"),
              (std::vector<std::string>{"AppState: Queuing transcription for recovered recording 3",
                                        "AppState: Queuing transcription for recovered recording 4"}));
    Statement jobs(h.database, "SELECT audioSegmentId FROM transcriptionJob WHERE status = 'pending' AND "
                               "modelId IS NULL AND speakerMode IS NULL ORDER BY id");
    std::vector<std::int64_t> pending;
    while (jobs.next())
        pending.push_back(jobs.columnInt64(0));
    // The job an earlier process left "running" is back in line, so recording 2
    // already has an open job and is not queued again.
    EXPECT_EQ(pending, (std::vector<std::int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(h.queue.pendingJobCount(), 4);
}

// An earlier version completed a recording and was killed before its job was
// queued: the start queues it, as the recorder would have; a recording too
// short for a job, or that has a job or a transcript, is left as it is.
TEST(AppStateRepair, CompletedRecordingsWithoutJobAreQueuedAtTheStart)
{
    AppStateHarness h;
    struct Recording
    {
        double duration;
        const char *has; // "", "job" or "transcript"
        bool queued;
    };
    const std::vector<Recording> recordings = {
        {42.0, "", true}, {0.5, "", false}, {42.0, "job", false}, {42.0, "transcript", false}, {1.0, "", true}};
    std::vector<std::int64_t> expected;
    for (std::size_t i = 0; i < recordings.size(); ++i) {
        const std::string id = std::to_string(i + 1);
        ASSERT_TRUE(h.database.execute(
            "INSERT INTO audioSegment (id, startTime, endTime, audioPath, duration, status) VALUES (" + id +
            ", '2025-01-01T00:00:00Z', '2025-01-01T00:01:00Z', 'audio/2025/01/01/meeting-00-00-00-mic.m4a', " +
            std::to_string(recordings[i].duration) + ", 'completed')"));
        if (std::string(recordings[i].has) == "job") {
            ASSERT_TRUE(h.database.execute("INSERT INTO transcriptionJob (audioSegmentId, status, createdAt) VALUES (" +
                                           id + ", 'failed', 'x')"));
        }
        if (std::string(recordings[i].has) == "transcript") {
            ASSERT_TRUE(h.database.execute("INSERT INTO transcript (audioSegmentId, startOffset, endOffset, text) "
                                           "VALUES (" + id + ", 0, 1, 'hello')"));
        }
        if (recordings[i].queued)
            expected.push_back(std::int64_t(i + 1));
    }
    ConsoleCapture console;
    auto state = h.makeState();

    Statement jobs(h.database, "SELECT audioSegmentId FROM transcriptionJob WHERE status = 'pending' ORDER BY id");
    std::vector<std::int64_t> pending;
    while (jobs.next())
        pending.push_back(jobs.columnInt64(0));
    EXPECT_EQ(pending, expected);
    EXPECT_EQ(h.queue.pendingJobCount(), int(expected.size()));
    EXPECT_TRUE(console.contains("AppState: Queuing transcription for completed recording 1, which has no job"));
}

TEST(AppStateIdleReminder, AnswersDecideWhatComesNext)
{
    AppStateHarness h;
    h.answers = {Answer::notNow, Answer::dontRemindAgain};
    auto env = h.environment();
    env.idleReminderInterval = std::chrono::milliseconds(30);
    auto state = h.makeState(std::move(env));

    // "Not Now" arms the reminder again; "Don't Remind Again" ends reminders for good.
    ASSERT_TRUE(waitUntil([&] { return h.reminders == 2; }));
    EXPECT_TRUE(h.defaults.boolValue("idleReminderDismissed"));
    EXPECT_FALSE(state->isIdleReminderPending());
    processEventsFor(100);
    EXPECT_EQ(h.reminders, 2);
    state->setIsCapturing(true);
    state->setIsCapturing(false);
    EXPECT_FALSE(state->isIdleReminderPending());
}

// The reminder is armed when the state is made, and capture can only be
// turned on once the start-up permission test that makeState() waits for has
// come back from its worker thread. A machine that takes longer than the
// interval for that shows nothing: the case is made again with a longer
// interval, until the permission test comes first. `prepare` sets up each
// harness before its state is made; `check` then runs on the state.
void withTheReminderAfterThePermissionTest(const std::function<void(AppStateHarness &)> &prepare,
                                           const std::function<void(AppStateHarness &, AppState &,
                                                                    std::chrono::milliseconds)> &check)
{
    for (std::chrono::milliseconds interval = std::chrono::milliseconds(60) * sanitizerSlowdown;; interval *= 4) {
        ASSERT_LT(interval, std::chrono::minutes(1)) << "the permission test never came back before the reminder";
        AppStateHarness h;
        prepare(h);
        auto env = h.environment();
        env.idleReminderInterval = interval;
        auto state = h.makeState(std::move(env));
        if (h.reminders > 0)
            continue;
        ASSERT_TRUE(state->isIdleReminderPending());
        check(h, *state, interval);
        return;
    }
}

TEST(AppStateIdleReminder, TurnOnSwitchesCaptureOn)
{
    withTheReminderAfterThePermissionTest([](AppStateHarness &h) { h.answers = {Answer::turnOn}; },
                                          [](AppStateHarness &h, AppState &state, std::chrono::milliseconds) {
                                              ASSERT_TRUE(waitUntil([&] { return state.isCapturing(); }));
                                              EXPECT_EQ(h.reminders, 1);
                                              EXPECT_EQ(h.capture.starts, 1);
                                              EXPECT_FALSE(state.isIdleReminderPending());
                                          });
}

TEST(AppStateIdleReminder, CaptureBeforeTheTimerCancelsTheReminder)
{
    withTheReminderAfterThePermissionTest([](AppStateHarness &) {},
                                          [](AppStateHarness &h, AppState &state, std::chrono::milliseconds interval) {
                                              state.setIsCapturing(true);
                                              processEventsFor(int(interval.count()) * 3 + 20);
                                              EXPECT_EQ(h.reminders, 0);
                                          });
}

TEST(IdleReminderAlertTest, ShowsItsTextsAndThreeButtonsInOrder)
{
    auto application = makeApplication();
    const auto alert = IdleReminderAlert::make();
    EXPECT_EQ(alert->text(), "Screen Capture is Off");
    EXPECT_EQ(alert->informativeText(),
              "Lumora hasn't been capturing your screen for the last 10 minutes. Would you like to turn it on?");
    EXPECT_EQ(alert->icon(), QMessageBox::Information);
    EXPECT_EQ(alert->windowModality(), Qt::ApplicationModal);
    QStringList titles;
    for (QAbstractButton *button : alert->buttons())
        titles << button->text();
    EXPECT_EQ(titles, (QStringList{"Turn On", "Not Now", "Don't Remind Again"}));
}

TEST(IdleReminderAlertTest, EachButtonGivesItsAnswer)
{
    auto application = makeApplication();
    for (const auto &[title, expected] : {std::pair{"Turn On", Answer::turnOn}, std::pair{"Not Now", Answer::notNow},
                                          std::pair{"Don't Remind Again", Answer::dontRemindAgain}}) {
        QTimer::singleShot(50, [title = QString(title)] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            for (QAbstractButton *button : box->buttons())
                if (button->text() == title)
                    button->click();
        });
        EXPECT_EQ(IdleReminderAlert::ask(), expected) << title;
    }
}

} // namespace
