#include "Capture/MeetingDetector.h"
#include "Platform/Core/Console.h"
#include "Platform/Services/X11Connection.h"
#include "Platform/Services/X11Workspace.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// Mapped top-level windows of a browser, managed by the window manager, gone at the end.
class BrowserWindows
{
public:
    BrowserWindows(X11Connection &x, int count) : m_x(x)
    {
        const std::string classBytes = std::string("google-chrome") + '\0' + "Google-chrome" + '\0';
        for (int i = 0; i < count; ++i) {
            const xcb_window_t window = xcb_generate_id(x.raw());
            xcb_create_window(x.raw(), XCB_COPY_FROM_PARENT, window, x.root(), 0, 0, 200, 100, 0,
                              XCB_WINDOW_CLASS_INPUT_OUTPUT, x.screen()->root_visual, 0, nullptr);
            xcb_change_property(x.raw(), XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                                std::uint32_t(classBytes.size()), classBytes.data());
            const std::string title = "Page " + std::to_string(i) + " - Google Chrome";
            xcb_change_property(x.raw(), XCB_PROP_MODE_REPLACE, window, x.atom("_NET_WM_NAME"),
                                x.atom("UTF8_STRING"), 8, std::uint32_t(title.size()), title.data());
            xcb_map_window(x.raw(), window);
            m_windows.push_back(window);
        }
        xcb_flush(x.raw());
    }
    ~BrowserWindows()
    {
        for (xcb_window_t window : m_windows)
            xcb_destroy_window(m_x.raw(), window);
        xcb_flush(m_x.raw());
    }

    const std::vector<xcb_window_t> &ids() const { return m_windows; }

private:
    X11Connection &m_x;
    std::vector<xcb_window_t> m_windows;
};

// The titles of a browser's windows with `range(0)` client windows on the desktop.
void BM_GetWindowTitles(benchmark::State &state)
{
    const int count = int(state.range(0));
    auto x = X11Connection::open();
    if (!x) {
        state.SkipWithError("no X display; run under scripts/with-desktop");
        return;
    }
    auto workspace = std::make_shared<X11Workspace>();
    BrowserWindows windows(*x, count);
    // The window manager lists them once it has managed them (and drops the
    // windows of an earlier run once it has seen them go).
    auto listed = [&] {
        std::size_t ours = 0;
        std::size_t all = 0;
        for (const ClientWindow &client : workspace->clientWindows()) {
            ++all;
            ours += std::count(windows.ids().begin(), windows.ids().end(), client.window);
        }
        return ours == std::size_t(count) && all == std::size_t(count);
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!listed()) {
        if (std::chrono::steady_clock::now() > deadline) {
            state.SkipWithError("the window manager did not list the windows (is one running?)");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    MeetingDetector detector(workspace);
    std::size_t titles = 0;
    for (auto _ : state) {
        titles = detector.getWindowTitles("com.google.Chrome").size();
        benchmark::DoNotOptimize(titles);
    }
    state.counters["titles"] = double(titles);
}
BENCHMARK(BM_GetWindowTitles)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

// One meeting check of a browser's window title.
void BM_CheckForMeetingStart(benchmark::State &state)
{
    // The check prints its console lines; they are not what is measured.
    Console::setSink([](const std::string &) {});
    MeetingDetector detector(std::make_shared<X11Workspace>());
    const std::optional<std::string> bundleId = "com.google.Chrome";
    const std::optional<std::string> title = state.range(0) ? "Meet - abc-defg-hij - Google Chrome"
                                                            : "Weekly report – Team Drive — Google Chrome";
    for (auto _ : state) {
        auto meeting = detector.checkForMeetingStart(bundleId, title);
        benchmark::DoNotOptimize(meeting);
    }
    Console::setSink(nullptr);
    state.SetLabel(state.range(0) ? "meeting page" : "other page");
}
BENCHMARK(BM_CheckForMeetingStart)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
