#include "Capture/MeetingDetector.h"
#include "CaptureFakes.h"
#include "Platform/Services/Workspace.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using MeetingState = MeetingDetector::MeetingState;

namespace {

constexpr const char *kChrome = "com.google.Chrome";
constexpr const char *kZoom = "us.zoom.xos";

// The desktop's windows as the test sets them.
class FakeWindows : public Workspace
{
public:
    std::optional<RunningApplication> frontmostApplication() override { return std::nullopt; }
    std::optional<std::string> focusedWindowTitle(const RunningApplication &) override { return std::nullopt; }
    std::vector<ClientWindow> clientWindows() override
    {
        ++listings;
        return windows;
    }
    void show(const std::string &bundleId, const std::optional<std::string> &title)
    {
        windows.push_back({std::uint32_t(windows.size() + 1), bundleId, title});
    }
    std::vector<ClientWindow> windows;
    int listings = 0;
};

struct MeetingDetectorTest : ::testing::Test
{
    std::shared_ptr<FakeWindows> windows = std::make_shared<FakeWindows>();
    ManualClock clock;
    FakeTimers timers;
    MeetingDetector detector{windows, clock, timers.factory()};
    ConsoleCapture console;
    LogCapture log;
};

TEST_F(MeetingDetectorTest, RecognisesMeetingsFromApplicationAndTitle)
{
    struct Case
    {
        std::optional<std::string> bundleId, title, appName;
    };
    const std::vector<Case> cases{
        {"com.apple.FaceTime", "Ann", "FaceTime"},
        {"com.apple.FaceTime", std::nullopt, "FaceTime"},
        {kZoom, "Zoom", std::nullopt},
        {kZoom, "Zoom Meeting", "Zoom"},
        {kZoom, "zoom webinar", "Zoom"},
        {kZoom, "12 Participants", "Zoom"},
        // Unicode digits and case folding, as the desktop's own matching has them.
        {kZoom, "٣ participants", "Zoom"},
        {kZoom, std::nullopt, std::nullopt},
        {"com.tinyspeck.slackmacgap", "Huddle in #team", "Slack"},
        {"com.tinyspeck.slackmacgap", "a CALL with Bob", "Slack"},
        {"com.tinyspeck.slackmacgap", "general", std::nullopt},
        {"com.microsoft.teams2", "Call with Ann", "Microsoft Teams"},
        {"com.microsoft.teams", "Chat | Meeting | Team", "Microsoft Teams"},
        {"com.microsoft.teams", "Microsoft Teams", std::nullopt},
        {"com.cisco.webexmeetingsapp", "Personal meeting room", "Webex"},
        {kChrome, "Meet - abc-defg-hij", "Google Meet"},
        {kChrome, "Meet – abc-defg-hij", "Google Meet"},
        {kChrome, "Meet - Google Meet", std::nullopt},
        {kChrome, "Meet - Weekly sync - Google Chrome", "Google Meet"},
        {"com.apple.Safari", "Microsoft Teams", std::nullopt},
        {"com.microsoft.edgemac", "Call with Ann | Microsoft Teams", "Microsoft Teams"},
        {"org.mozilla.firefox", "Zoom Meeting - Firefox", "Zoom"},
        {"com.brave.Browser", "Inbox (3)", std::nullopt},
        {kChrome, std::nullopt, std::nullopt},
        {"org.gnome.Terminal", "Zoom Meeting", std::nullopt},
        {std::nullopt, "Zoom Meeting", std::nullopt},
    };
    for (const Case &c : cases) {
        const MeetingState state = detector.checkForMeetingStart(c.bundleId, c.title);
        const std::string label = c.bundleId.value_or("-") + " / " + c.title.value_or("(none)");
        EXPECT_EQ(state.isInMeeting, c.appName.has_value()) << label;
        EXPECT_EQ(state.appName, c.appName) << label;
        if (state.isInMeeting) {
            EXPECT_EQ(state.meetingTitle, c.title) << label;
            EXPECT_EQ(state.bundleId, c.bundleId) << label;
        } else {
            EXPECT_FALSE(state.meetingTitle || state.bundleId) << label;
        }
    }
}

TEST_F(MeetingDetectorTest, BrowserChecksPrintTheirLines)
{
    detector.checkForMeetingStart(std::string(kChrome), std::nullopt);
    const MeetingState state = detector.checkForMeetingStart(std::string(kChrome), std::string("Meet - abc-defg-hij"));
    EXPECT_EQ(console.lines(), (std::vector<std::string>{
                                   "MeetingDetector: Browser window has no title",
                                   "MeetingDetector: Checking browser window title: \"Meet - abc-defg-hij\"",
                                   "MeetingDetector: Detected Google Meet from title",
                               }));
    EXPECT_EQ(detector.meetingCode(state), "abc-defg-hij");
}

TEST_F(MeetingDetectorTest, BrowserTitleRuleFollowsTheMeetingsName)
{
    struct Case
    {
        std::string title;
        std::optional<std::string> appName;
        bool isMeeting;
    };
    for (const Case &c : std::vector<Case>{
             {"Meet - Weekly sync", "Google Meet", true},
             {"Meet – Weekly sync", "Google Meet", true},
             {"Meet —Weekly sync", "Google Meet", false},
             {"Meet - Google Meet", std::nullopt, false},
             {"Meet – Google Meet – Audio playing", std::nullopt, true},
             {"Meet - \t - Safari", std::nullopt, false},
             {"Zoom Meeting", "Google Meet", false},
             {"Zoom Meeting", "Zoom", true},
             {"Meet - abc-defg-hij", "Zoom", false},
             {"Microsoft Teams - Camera", "Microsoft Teams", true},
             {"Ann is presenting | Microsoft Teams", std::nullopt, true},
             {"Call with Ann", "Microsoft Teams", false},
             {"Zoom Meeting", "Unknown Meeting", false},
         })
        EXPECT_EQ(MeetingDetector::isMeetingTitle(c.title, c.appName), c.isMeeting)
            << c.title << " / " << c.appName.value_or("(none)");
}

TEST_F(MeetingDetectorTest, KeysAndNormalisedTitles)
{
    struct Case
    {
        std::optional<std::string> bundleId, title;
        std::string normalized;
        std::optional<std::string> code, key;
    };
    for (const Case &c : std::vector<Case>{
             {kChrome, "(2) Meet - abc-defg-hij - Google Chrome", "meet - abc-defg-hij", "abc-defg-hij",
              "code:abc-defg-hij"},
             {"com.microsoft.edgemac", "Weekly sync | 5 participants — Microsoft Edge", "weekly sync", std::nullopt,
              "com.microsoft.edgemac|weekly sync"},
             {kZoom, "Zoom Meeting – Camera recording", "zoom meeting", std::nullopt, "us.zoom.xos|zoom meeting"},
             {kZoom, "ÄRGER IS PRESENTING", "ärger", std::nullopt, "us.zoom.xos|ärger"},
             {std::nullopt, std::nullopt, "", std::nullopt, "?|"},
         }) {
        const MeetingState state{true, "App", c.title, c.bundleId};
        EXPECT_EQ(detector.normalizedTitle(state), c.normalized) << c.title.value_or("(none)");
        EXPECT_EQ(detector.meetingCode(state), c.code) << c.title.value_or("(none)");
        EXPECT_EQ(detector.meetingKey(state), c.key) << c.title.value_or("(none)");
    }
    EXPECT_FALSE(detector.meetingKey(MeetingState{}));
}

TEST_F(MeetingDetectorTest, ManualStopSuppressesTheMeetingForTheCooldownThenByTitle)
{
    const MeetingState stopped{true, "Google Meet", "(2) Meet - abc-defg-hij - Google Chrome", kChrome};
    detector.startTracking(stopped);
    detector.suppressCurrentMeeting();
    EXPECT_FALSE(detector.trackedMeeting());
    EXPECT_TRUE(log.contains("MeetingDetector: Suppressing auto-record for Google Meet meeting (key: code:abc-defg-hij)"));

    struct Case
    {
        std::chrono::seconds at;
        std::optional<std::string> bundleId;
        std::string title;
        bool suppressed;
    };
    for (const Case &c : std::vector<Case>{
             {10s, kChrome, "Meet - Weekly sync", true},
             {10s, kChrome, "Meet - abc-defg-hij", true},
             {10s, kChrome, "Meet - xyz-abcd-efg", false},
             {10s, "org.mozilla.firefox", "Meet - abc-defg-hij", false},
             {89s, kChrome, "Meet - Weekly sync", true},
             {91s, kChrome, "Meet - Weekly sync", false},
             {91s, kChrome, "(5) Meet - abc-defg-hij - Google Chrome", true},
             {91s, kChrome, "Meet - abc-defg-hij", true},
         }) {
        const auto now = clock.steadyNow();
        const auto target = *detector.suppressedAt() + c.at;
        if (target > now)
            clock.advance(target - now);
        const MeetingState candidate{true, "Google Meet", c.title, c.bundleId};
        EXPECT_EQ(detector.isSuppressed(candidate), c.suppressed) << c.at.count() << "s " << c.title;
    }
    EXPECT_FALSE(detector.isSuppressed(MeetingState{}));
}

TEST_F(MeetingDetectorTest, SuppressionClearsAfterTheCooldownAndThreeMissingProbesInARow)
{
    struct Probe
    {
        std::chrono::seconds at;
        bool windowShown;
        bool mayClear;
    };
    struct Case
    {
        std::string name;
        std::vector<Probe> probes;
    };
    for (const Case &c : std::vector<Case>{
             {"probes during the cooldown count", {{30s, false, false}, {60s, false, false}, {95s, false, true}}},
             {"a probe that finds the window starts the count again",
              {{30s, false, false}, {60s, true, false}, {95s, false, false}, {100s, false, false},
               {105s, false, true}}},
         }) {
        MeetingDetector subject(windows, clock, timers.factory());
        const auto start = clock.steadyNow();
        subject.startTracking(MeetingState{true, "Google Meet", "Meet - abc-defg-hij", kChrome});
        subject.suppressCurrentMeeting();
        log.clear();
        for (const Probe &probe : c.probes) {
            windows->windows.clear();
            windows->show(kChrome, probe.windowShown ? "Meet - abc-defg-hij - Google Chrome" : "Inbox");
            clock.advance(start + probe.at - clock.steadyNow());
            EXPECT_EQ(subject.noteSuppressedMeetingProbe(), probe.mayClear) << c.name << " at " << probe.at.count();
        }
        if (c.probes.size() == 5) {
            EXPECT_EQ(log.lines(), (std::vector<std::string>{
                                       "MeetingDetector: Suppressed meeting looked inactive (1/3) — holding suppression",
                                       "MeetingDetector: Suppressed meeting looked inactive (2/3) — holding suppression",
                                   }));
        }
        subject.clearSuppression();
        EXPECT_FALSE(subject.suppressedMeeting());
        EXPECT_FALSE(subject.noteSuppressedMeetingProbe());
    }
}

TEST_F(MeetingDetectorTest, ManualStopWithoutAMeetingSuppressesNothing)
{
    detector.suppressCurrentMeeting();
    EXPECT_FALSE(detector.suppressedMeeting());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "MeetingDetector: Manual stop but no meeting to suppress — auto-record may restart"}));
    detector.clearSuppression();
    EXPECT_EQ(log.lines().size(), 1u) << "clearing nothing logs nothing";

    // The last tracked meeting is suppressed once its tracking has ended.
    detector.startTracking(MeetingState{true, "Zoom", "Zoom Meeting", kZoom});
    detector.stopTracking();
    detector.suppressCurrentMeeting();
    ASSERT_TRUE(detector.suppressedMeeting());
    EXPECT_EQ(detector.suppressedMeeting()->appName, "Zoom");
}

TEST_F(MeetingDetectorTest, PresenceOfNativeAndBrowserMeetings)
{
    struct Case
    {
        MeetingState meeting;
        std::vector<std::pair<std::string, std::optional<std::string>>> shown;
        bool present;
    };
    for (const Case &c : std::vector<Case>{
             {{true, "Zoom", "Zoom Meeting", kZoom}, {{kZoom, "Zoom"}, {kZoom, "Zoom Meeting"}}, true},
             {{true, "Zoom", "Zoom Meeting", kZoom}, {{kZoom, "Zoom"}}, false},
             {{true, "Zoom", "Zoom Meeting", kZoom}, {{kChrome, "Zoom Meeting"}}, false},
             {{true, std::nullopt, "Zoom Meeting", kZoom}, {{kZoom, "Zoom Meeting"}}, false},
             {{true, "FaceTime", std::nullopt, "com.apple.FaceTime"}, {{"com.apple.FaceTime", "Ann"}}, true},
             {{true, "FaceTime", std::nullopt, "com.apple.FaceTime"}, {{"com.apple.FaceTime", std::nullopt}}, false},
             {{true, "Google Meet", "Meet - abc-defg-hij", kChrome},
              {{kChrome, "Inbox"}, {kChrome, "Meet - abc-defg-hij - Google Chrome"}},
              true},
             {{true, "Google Meet", "Meet - abc-defg-hij", kChrome}, {{kChrome, "Zoom Meeting"}}, false},
             {{true, "Zoom", "Zoom Meeting", kChrome}, {{kChrome, "Zoom Meeting - Google Chrome"}}, true},
             {{true, "Unknown Meeting", "x", kChrome}, {{kChrome, "Meet - abc-defg-hij"}}, false},
         }) {
        windows->windows.clear();
        for (const auto &[bundleId, title] : c.shown)
            windows->show(bundleId, title);
        detector.startTracking(c.meeting);
        const int listingsBefore = windows->listings;
        EXPECT_EQ(detector.checkMeetingStillActive(), c.present)
            << c.meeting.appName.value_or("(none)") << " / " << c.shown.size() << " windows";
        EXPECT_LE(windows->listings - listingsBefore, 1) << "one listing of the windows per check";
    }
}

TEST_F(MeetingDetectorTest, StopDebounceWaitsFiveSecondsAndCancelsOnReappearance)
{
    int stops = 0;
    bool trackedDuringStop = false;
    auto stopAction = [&] {
        ++stops;
        trackedDuringStop = detector.trackedMeeting().has_value();
    };
    windows->show(kZoom, "Zoom Meeting");
    detector.startTracking(MeetingState{true, "Zoom", "Zoom Meeting", kZoom});
    console.clear();

    // Present: nothing armed.
    EXPECT_FALSE(detector.shouldStopRecording(stopAction));
    EXPECT_TRUE(timers.made.empty());

    // Gone: one timer of 5 s, however many ticks notice it.
    windows->windows.clear();
    EXPECT_FALSE(detector.shouldStopRecording(stopAction));
    EXPECT_FALSE(detector.shouldStopRecording(stopAction));
    ASSERT_EQ(timers.made.size(), 1u);
    EXPECT_EQ(timers.made[0]->seconds, 5.0);
    EXPECT_EQ(console.lines(),
              std::vector<std::string>{"MeetingDetector: Meeting window not found, starting 5.0s debounce"});

    // Back before the timer fires: the timer is cancelled.
    windows->show(kZoom, "Zoom Meeting");
    EXPECT_FALSE(detector.shouldStopRecording(stopAction));
    EXPECT_EQ(timers.pendingCount(), 0);

    // Gone again, back just when the timer fires: no stop, and a later tick may arm anew.
    windows->windows.clear();
    detector.shouldStopRecording(stopAction);
    ASSERT_EQ(timers.made.size(), 2u);
    windows->show(kZoom, "Zoom Meeting");
    console.clear();
    ASSERT_TRUE(timers.fireLast());
    EXPECT_EQ(stops, 0);
    EXPECT_TRUE(detector.trackedMeeting());
    EXPECT_EQ(console.lines(),
              std::vector<std::string>{"MeetingDetector: Meeting reappeared during debounce, canceling stop"});

    // Gone for good: the stop action runs, then tracking ends.
    windows->windows.clear();
    detector.shouldStopRecording(stopAction);
    ASSERT_EQ(timers.made.size(), 3u);
    console.clear();
    ASSERT_TRUE(timers.fireLast());
    EXPECT_EQ(stops, 1);
    EXPECT_TRUE(trackedDuringStop);
    EXPECT_FALSE(detector.trackedMeeting());
    EXPECT_EQ(console.lines(), (std::vector<std::string>{"MeetingDetector: Debounce complete, stopping recording",
                                                         "MeetingDetector: Stopped tracking Zoom meeting"}));
    EXPECT_EQ(timers.pendingCount(), 0);
}

TEST_F(MeetingDetectorTest, TrackingChangesCancelAPendingDebounce)
{
    for (const std::string change : {"start", "stop", "suppress"}) {
        windows->windows.clear();
        detector.startTracking(MeetingState{true, "Zoom", "Zoom Meeting", kZoom});
        detector.shouldStopRecording([] {});
        ASSERT_EQ(timers.pendingCount(), 1) << change;
        if (change == "start")
            detector.startTracking(MeetingState{true, "Slack", "Huddle", "com.tinyspeck.slackmacgap"});
        else if (change == "stop")
            detector.stopTracking();
        else
            detector.suppressCurrentMeeting();
        EXPECT_EQ(timers.pendingCount(), 0) << change;
    }
    EXPECT_EQ(console.linesStartingWith("MeetingDetector: Started tracking").front(),
              "MeetingDetector: Started tracking Zoom meeting");
}

} // namespace
