#include "Capture/CaptureScheduler.h"
#include "CaptureFakes.h"
#include "Platform/Services/AppIdentifiers.h"
#include "Platform/Services/X11ScreenGrabber.h"
#include "Platform/Services/X11ScreenSource.h"
#include "Platform/Services/X11Workspace.h"
#include "Support/TestSupport.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <new>
#include <stdexcept>
#include <sys/file.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

bool hasDisplay()
{
    const char *display = std::getenv("DISPLAY");
    return display && *display;
}

// A top-level window of our own with the given WM_CLASS and title, activated
// through the window manager.
class TestWindow
{
public:
    TestWindow(X11Connection &x, const std::string &instance, const std::string &windowClass,
               const std::optional<std::string> &netName, const std::string &wmName, int x0 = 100, int y0 = 100)
        : m_x(x), m_window(xcb_generate_id(x.raw()))
    {
        const std::uint32_t values[] = {x.screen()->white_pixel};
        xcb_create_window(x.raw(), XCB_COPY_FROM_PARENT, m_window, x.root(), std::int16_t(x0), std::int16_t(y0), 300,
                          200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, x.screen()->root_visual, XCB_CW_BACK_PIXEL, values);
        const std::string classBytes = instance + '\0' + windowClass + '\0';
        xcb_change_property(x.raw(), XCB_PROP_MODE_REPLACE, m_window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                            std::uint32_t(classBytes.size()), classBytes.data());
        xcb_change_property(x.raw(), XCB_PROP_MODE_REPLACE, m_window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                            std::uint32_t(wmName.size()), wmName.data());
        if (netName)
            xcb_change_property(x.raw(), XCB_PROP_MODE_REPLACE, m_window, x.atom("_NET_WM_NAME"),
                                x.atom("UTF8_STRING"), 8, std::uint32_t(netName->size()), netName->data());
        xcb_map_window(x.raw(), m_window);
        xcb_flush(x.raw());
    }
    ~TestWindow()
    {
        xcb_destroy_window(m_x.raw(), m_window);
        xcb_flush(m_x.raw());
    }

    // Asks the window manager to activate the window and waits until it has.
    bool activate()
    {
        for (int attempt = 0; attempt < 40; ++attempt) {
            xcb_client_message_event_t event{};
            event.response_type = XCB_CLIENT_MESSAGE;
            event.format = 32;
            event.window = m_window;
            event.type = m_x.atom("_NET_ACTIVE_WINDOW");
            event.data.data32[0] = 2; // from a pager: honoured at once
            event.data.data32[1] = XCB_CURRENT_TIME;
            xcb_send_event(m_x.raw(), 0, m_x.root(),
                           XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                           reinterpret_cast<const char *>(&event));
            xcb_flush(m_x.raw());
            std::this_thread::sleep_for(50ms);
            if (m_x.activeWindow() == m_window)
                return true;
        }
        return false;
    }
    xcb_window_t id() const { return m_window; }

private:
    X11Connection &m_x;
    xcb_window_t m_window;
};

struct X11Test : ::testing::Test
{
    void SetUp() override
    {
        if (!hasDisplay())
            GTEST_SKIP() << "No X display (DISPLAY is unset); run under scripts/with-desktop";
        // The tests run in parallel processes on one display and each moves the
        // focus, so they take turns.
        const std::string lockPath = "/tmp/lumora-x11-test" + std::string(std::getenv("DISPLAY")) + ".lock";
        m_lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(m_lock, 0);
        ASSERT_EQ(flock(m_lock, LOCK_EX), 0);
        x = X11Connection::open();
        ASSERT_NE(x, nullptr);
    }
    void TearDown() override
    {
        if (m_lock >= 0)
            ::close(m_lock);
    }
    std::shared_ptr<X11Connection> x;

private:
    int m_lock = -1;
};

TEST(AppIdentifiersTest, MapsWindowClassesToIdentifiers)
{
    TemporaryDirectory folder;
    {
        std::ofstream(folder.path() / "org.gnome.Terminal.desktop")
            << "[Desktop Entry]\nName=Terminal\nStartupWMClass=Gnome-terminal\n[Desktop Action new]\nName=New\n";
        std::ofstream(folder.path() / "org.gnome.Nautilus.desktop") << "[Desktop Entry]\nName=Files\n";
    }
    const std::vector<std::filesystem::path> dirs{folder.path()};
    struct Case
    {
        std::string instance, windowClass, id, name;
    };
    for (const Case &c : std::vector<Case>{
             {"google-chrome", "Google-chrome", "com.google.Chrome", "Google Chrome"},
             {"Navigator", "firefox-esr", "org.mozilla.firefox", "Firefox"},
             {"zoom", "zoom", "us.zoom.xos", "Zoom"},
             {"i3lock", "i3lock", AppIdentifiers::screenSaver, "ScreenSaver"},
             {"gnome-terminal-server", "Gnome-terminal", "org.gnome.Terminal", "Terminal"},
             {"org.gnome.Nautilus", "Org.gnome.Nautilus", "org.gnome.Nautilus", "Files"},
             {"nautilus", "Nautilus", "org.gnome.Nautilus", "Files"},
             {"mytool", "MyTool", "MyTool", "MyTool"},
         }) {
        auto identity = AppIdentifiers::resolve(c.instance, c.windowClass, dirs);
        ASSERT_TRUE(identity) << c.windowClass;
        EXPECT_EQ(identity->bundleIdentifier, c.id) << c.windowClass;
        EXPECT_EQ(identity->name, c.name) << c.windowClass;
    }
    EXPECT_FALSE(AppIdentifiers::resolve("", "", dirs));
}

TEST_F(X11Test, WorkspaceReportsActiveApplicationAndTitle)
{
    TestWindow chrome(*x, "google-chrome", "Google-chrome", std::string("Inbox — Mail"), "latin1 title");
    ASSERT_TRUE(chrome.activate());
    X11Workspace workspace;
    auto app = workspace.frontmostApplication();
    ASSERT_TRUE(app);
    EXPECT_EQ(app->bundleIdentifier, "com.google.Chrome");
    EXPECT_EQ(app->localizedName, "Google Chrome");
    EXPECT_EQ(workspace.focusedWindowTitle(*app), "Inbox — Mail");

    // A client that sets only WM_NAME, as xterm does.
    TestWindow plain(*x, "xterm", "XTerm", std::nullopt, "user@host: ~");
    ASSERT_TRUE(plain.activate());
    app = workspace.frontmostApplication();
    ASSERT_TRUE(app);
    EXPECT_EQ(app->window, plain.id());
    EXPECT_EQ(workspace.focusedWindowTitle(*app), "user@host: ~");
    EXPECT_FALSE(workspace.isScreenSaverActive());
}

// A window manager may go on naming a window as active after it has closed or
// been hidden (openbox does, when no other window takes the focus): such a
// window is not in front, so no application is, Lumora's own least of all.
TEST_F(X11Test, AWindowNamedActiveAfterItWasHiddenOrClosedIsNotInFront)
{
    enum class Ending { hidden, closed };
    X11Workspace workspace;
    for (const Ending ending : {Ending::hidden, Ending::closed}) {
        SCOPED_TRACE(ending == Ending::hidden ? "hidden" : "closed");
        std::optional<TestWindow> welcome;
        welcome.emplace(*x, "lumora", "Lumora", std::string("Welcome to Lumora"), "Welcome to Lumora");
        const xcb_window_t id = welcome->id();
        const std::uint32_t pid = std::uint32_t(getpid());
        xcb_change_property(x->raw(), XCB_PROP_MODE_REPLACE, id, x->atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1,
                            &pid);
        ASSERT_TRUE(welcome->activate());
        auto app = workspace.frontmostApplication();
        ASSERT_TRUE(app);
        EXPECT_EQ(app->bundleIdentifier, AppIdentifiers::lumora);

        if (ending == Ending::hidden)
            xcb_unmap_window(x->raw(), id);
        else
            welcome.reset();
        // The desktop still names the window, whatever the window manager did meanwhile.
        xcb_change_property(x->raw(), XCB_PROP_MODE_REPLACE, x->root(), x->atom("_NET_ACTIVE_WINDOW"),
                            XCB_ATOM_WINDOW, 32, 1, &id);
        xcb_flush(x->raw());
        ASSERT_EQ(x->activeWindow(), id);
        EXPECT_FALSE(x->isShown(id));
        app = workspace.frontmostApplication();
        EXPECT_FALSE(app) << "in front: " << (app ? app->bundleIdentifier.value_or("?") : "");
        EXPECT_EQ(x->activeWindow(), id) << "the window manager named another window meanwhile";
    }
}

TEST_F(X11Test, SharedMemoryGrabMatchesPlainGrab)
{
    X11ScreenSource source;
    const auto displays = source.shareableDisplays();
    ASSERT_FALSE(displays.empty());
    EXPECT_GT(displays.front().width, 0);

    TestWindow window(*x, "lumora-test", "LumoraTest", std::string("grab"), "grab", 50, 60);
    ASSERT_TRUE(window.activate());
    X11ScreenGrabber shared(x, true);
    X11ScreenGrabber plain(x, false);
    EXPECT_TRUE(shared.usesSharedMemory());
    const Image a = shared.grab(0, 0, 640, 480);
    const Image b = plain.grab(0, 0, 640, 480);
    ASSERT_EQ(a.width, 640);
    ASSERT_EQ(a.height, 480);
    EXPECT_EQ(a.pixels, b.pixels);
    EXPECT_EQ(a.pixels[3], 0xff) << "pixels are opaque";
    EXPECT_EQ(source.mainScreenDisplayID(), displays.front().displayID);
}

// A frame whose grab or handler fails in any other way than the X
// connection is lost alone: its reason is said and the stream grabs the next.
// In a process of its own, which a failure that escapes would end.
TEST(X11StreamTest, AFrameThatFailsIsLostAloneAndTheStreamGoesOn)
{
    if (!hasDisplay())
        GTEST_SKIP() << "No X display (DISPLAY is unset); run under scripts/with-desktop";
    runInOwnProcess([] {
        LoggedLines logged;
        X11ScreenSource source;
        const std::vector<ScreenDisplay> displays = source.shareableDisplays();
        ASSERT_FALSE(displays.empty());
        std::atomic<int> frames = 0;
        std::atomic<bool> errorSaid = false;
        const auto stream = source.makeStream(
            displays.front(), {.width = 64, .height = 48, .minimumFrameInterval = 1ms},
            [&frames](Image) {
                switch (++frames) {
                case 1:
                    throw std::bad_alloc();
                case 2:
                    throw std::runtime_error("the frame store is full");
                case 3:
                    throw 42;
                }
            },
            [&errorSaid](const std::string &) { errorSaid = true; });
        stream->startCapture();
        EXPECT_TRUE(waitUntil([&] { return frames >= 5; }, timeForLiveProgram(10s)));
        stream->stopCapture();
        EXPECT_FALSE(errorSaid) << "the stream did not end";
        EXPECT_EQ(logged.linesStartingWith("DisplayStream:"),
                  (std::vector<std::string>{
                      "DisplayStream: a task failed: it needed more memory than the process could have",
                      "DisplayStream: a task failed: the frame store is full",
                      "DisplayStream: a task failed: unknown error",
                  }));
    });
}

TEST_F(X11Test, TickCapturesTheActiveApplicationAndFollowsASwitch)
{
    int argc = 1;
    char name[] = "tests";
    char *argv[] = {name};
    QCoreApplication application(argc, argv);
    TestWindow first(*x, "google-chrome", "Google-chrome", std::string("First page"), "First page");
    ASSERT_TRUE(first.activate());

    struct Frame
    {
        int width;
        std::optional<std::string> id, name, title;
    };
    std::mutex lock;
    std::vector<Frame> frames;
    ConsoleCapture console;
    CaptureScheduler::Collaborators collaborators;
    collaborators.frameSink = [&](std::shared_ptr<const Image> image, const std::optional<RunningApplication> &app,
                                  const std::optional<std::string> &title) {
        std::lock_guard guard(lock);
        frames.push_back({image->width, app ? app->bundleIdentifier : std::nullopt,
                          app ? app->localizedName : std::nullopt, title});
        return FrameOutcome::stored;
    };
    MeetingDetector detector;
    collaborators.meetingDetector = &detector;
    auto frameCount = [&] {
        std::lock_guard guard(lock);
        return frames.size();
    };
    // A short interval keeps the test quick; the stream itself runs at its fixed one frame per second.
    auto scheduler = CaptureScheduler::create(1.0, std::move(collaborators));
    scheduler->start([](FrameOutcome) {});
    ASSERT_TRUE(waitUntil([&] { return frameCount() >= 1; }, 10s));

    TestWindow second(*x, "zoom", "zoom", std::string("Zoom Meeting"), "Zoom Meeting", 400, 300);
    ASSERT_TRUE(second.activate());
    const std::size_t before = frameCount();
    ASSERT_TRUE(waitUntil([&] { return frameCount() >= before + 1; }, 10s));
    scheduler->stop();

    std::lock_guard guard(lock);
    EXPECT_EQ(frames.front().id, "com.google.Chrome");
    EXPECT_EQ(frames.front().name, "Google Chrome");
    EXPECT_EQ(frames.front().title, "First page");
    EXPECT_GT(frames.front().width, 0);
    EXPECT_EQ(frames.back().id, "us.zoom.xos");
    EXPECT_EQ(frames.back().title, "Zoom Meeting");
    const auto lines = console.linesStartingWith("[");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().find("] Captured: Google Chrome - First page"), std::string::npos);
}

TEST_F(X11Test, ClientWindowsGiveTitlesInClientListOrder)
{
    const std::string meetTitle = "Meet - abc-defg-hij - Google Chrome";
    TestWindow meet(*x, "google-chrome", "Google-chrome", meetTitle, meetTitle);
    TestWindow inbox(*x, "google-chrome", "Google-chrome", std::string("Inbox"), "Inbox");
    TestWindow untitled(*x, "google-chrome", "Google-chrome", std::nullopt, "");
    TestWindow legacy(*x, "google-chrome", "Google-chrome", std::nullopt, "Only WM_NAME");
    TestWindow terminal(*x, "xterm", "XTerm", std::nullopt, "user@host: ~");
    // A window of our own process is ours, whatever its class says.
    TestWindow own(*x, "google-chrome", "Google-chrome", std::string("Lumora"), "Lumora");
    const std::uint32_t pid = std::uint32_t(getpid());
    xcb_change_property(x->raw(), XCB_PROP_MODE_REPLACE, own.id(), x->atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1,
                        &pid);
    xcb_flush(x->raw());

    auto workspace = std::make_shared<X11Workspace>();
    std::vector<ClientWindow> clients;
    ASSERT_TRUE(waitUntil([&] {
        clients = workspace->clientWindows();
        // The desktop's own windows (a tray, say) may be listed too: wait for the last of ours.
        return std::any_of(clients.begin(), clients.end(),
                           [&](const ClientWindow &client) { return client.window == own.id(); });
    }));
    std::vector<std::string> chromeTitles;
    std::optional<std::string> ownIdentifier;
    std::optional<std::string> terminalIdentifier;
    for (const ClientWindow &client : clients) {
        if (client.bundleIdentifier == "com.google.Chrome" && client.title)
            chromeTitles.push_back(*client.title);
        if (client.window == own.id())
            ownIdentifier = client.bundleIdentifier;
        if (client.window == terminal.id())
            terminalIdentifier = client.bundleIdentifier;
    }
    EXPECT_EQ(chromeTitles, (std::vector<std::string>{meetTitle, "Inbox", "Only WM_NAME"}));
    EXPECT_EQ(ownIdentifier, AppIdentifiers::lumora);
    EXPECT_TRUE(terminalIdentifier);

    // The detector sees the browser's meeting through the same list.
    MeetingDetector detector(workspace);
    detector.startTracking({true, "Google Meet", meetTitle, "com.google.Chrome"});
    EXPECT_TRUE(detector.checkMeetingStillActive());
}

TEST_F(X11Test, TickRecordsABrowserMeetingUntilItsWindowIsGone)
{
    int argc = 1;
    char name[] = "tests";
    char *argv[] = {name};
    QCoreApplication application(argc, argv);

    // The recorder and central state as the tick sees them.
    struct Host : CaptureScheduler::MeetingHost
    {
        bool isRecording() const override { return recording; }
        bool isMeetingRecording() const override { return meeting; }
        void setMeetingRecording(bool value) override { meeting = value; }
        void setAudioRecording(bool) override {}
        void startMeetingRecording(const std::string &app, const std::optional<std::string> &title) override
        {
            events.push_back("start " + app + " / " + title.value_or(""));
            recording = true;
        }
        void stopMeetingRecording() override
        {
            events.push_back("stop");
            recording = false;
        }
        bool recording = false;
        bool meeting = false;
        std::vector<std::string> events;
    };
    auto host = std::make_shared<Host>();
    auto window = std::make_unique<TestWindow>(*x, "google-chrome", "Google-chrome",
                                               std::string("Meet - abc-defg-hij - Google Chrome"),
                                               "Meet - abc-defg-hij - Google Chrome");
    ASSERT_TRUE(window->activate());

    auto workspace = std::make_shared<X11Workspace>();
    FakeTimers timers;
    MeetingDetector detector(workspace, Clock::system(), timers.factory());
    CaptureScheduler::Collaborators collaborators;
    collaborators.frameSink = [](std::shared_ptr<const Image>, const std::optional<RunningApplication> &,
                                 const std::optional<std::string> &) { return FrameOutcome::stored; };
    collaborators.meetingDetector = &detector;
    collaborators.meetingHost = host;
    collaborators.workspace = workspace;
    auto scheduler = CaptureScheduler::create(1.0, std::move(collaborators));
    scheduler->start([](FrameOutcome) {});
    ASSERT_TRUE(waitUntil([&] { return !host->events.empty(); }, 15s));
    EXPECT_EQ(host->events.front(), "start Google Meet / Meet - abc-defg-hij - Google Chrome");
    EXPECT_TRUE(host->meeting);

    // Closing the window arms the 5-second debounce; when it runs out, the recording stops.
    window.reset();
    ASSERT_TRUE(waitUntil([&] { return !timers.made.empty(); }, 15s));
    EXPECT_EQ(timers.made.front()->seconds, 5.0);
    ASSERT_TRUE(timers.fireLast());
    ASSERT_TRUE(waitUntil([&] { return host->events.size() >= 2; }));
    scheduler->stop();
    EXPECT_EQ(host->events, (std::vector<std::string>{"start Google Meet / Meet - abc-defg-hij - Google Chrome",
                                                      "stop"}));
    EXPECT_FALSE(host->meeting);
    EXPECT_FALSE(detector.trackedMeeting());
}

} // namespace
