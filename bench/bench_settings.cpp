// The settings window with 2,000 installed applications: its first show on the
// Screen tab (the window built, laid out and painted) and one keystroke in the
// application search (the list filtered again and repainted).
#include "App/AudioCaptureManager.h"
#include "App/HeadphoneDetector.h"
#include "App/InstalledAppsProvider.h"
#include "Capture/ExclusionManager.h"
#include "Platform/FileIO.h"
#include "Platform/UserDefaults.h"
#include "Views/HelpWindowController.h"
#include "Views/ScreenSettingsView.h"
#include "Views/SettingsView.h"
#include "Views/SettingsWindowController.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr int applicationCount = 2000;

// Desktop entries in a data folder of the benchmark's own, scanned once.
struct Installed
{
    Installed()
    {
        const fs::path applications = root / "share" / "applications";
        fs::create_directories(applications);
        const char *words[] = {"Atlas", "Beacon", "Cinder", "Delta", "Ember", "Fjord", "Garnet", "Harbour"};
        for (int i = 0; i < applicationCount; ++i) {
            const std::string id = "org.example.App" + std::to_string(i);
            const std::string title = std::string(words[i % 8]) + " " + words[(i / 8) % 8] + " " + std::to_string(i);
            FileIO::writeFile(applications / (id + ".desktop"),
                              bytesOf("[Desktop Entry]\nType=Application\nName=" + title +
                                      "\nIcon=utilities-terminal\nExec=true\n"));
        }
        ::setenv("XDG_DATA_HOME", (root / "home").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (root / "share").c_str(), 1);
        apps.loadApps();
        while (apps.isLoading())
            QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    ~Installed() { fs::remove_all(root); }

    SettingsServices services()
    {
        SettingsServices result;
        result.defaults = &defaults;
        result.exclusions = &exclusions;
        result.installedApps = &apps;
        result.headphones = &headphones;
        result.microphone = &microphone;
        result.help = &help;
        result.loginItem = LoginItem(root / "config" / "autostart" / "lumora.desktop", "/usr/bin/lumora");
        return result;
    }

    static std::unique_ptr<QApplication> makeApplication()
    {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "bench_settings";
        static char *argv[] = {name, nullptr};
        return std::make_unique<QApplication>(argc, argv);
    }

    std::unique_ptr<QApplication> application = makeApplication();
    fs::path root = fs::temp_directory_path() / ("lumora-bench-settings-" + std::to_string(::getpid()));
    UserDefaults defaults{(root / "Lumora.conf").string()};
    ExclusionManager exclusions{defaults};
    InstalledAppsProvider apps;
    HeadphoneDetector headphones{nullptr};
    AudioCaptureManager microphone;
    HelpWindowController help{defaults};
};

// Taken down at the end of main(), while Qt's platform plugin is still loaded:
// an application destroyed by the exit handlers crashes in the input devices.
std::optional<Installed> g_installed;

Installed &installed()
{
    if (!g_installed)
        g_installed.emplace();
    return *g_installed;
}

void BM_FirstShowOnScreenTab(benchmark::State &state)
{
    Installed &setup = installed();
    double slowest = 0;
    for (auto _ : state) {
        SettingsWindowController controller(setup.services());
        QElapsedTimer timer;
        timer.start();
        controller.showSettings(SettingsTab::screen);
        QApplication::processEvents();
        controller.window()->repaint();
        const double ms = timer.nsecsElapsed() / 1e6;
        slowest = std::max(slowest, ms);
        state.SetIterationTime(ms / 1000.0);
    }
    state.counters["slowest_ms"] = slowest;
    std::printf("First show of the settings window (Screen, %d apps): slowest %.1f ms (target 200 ms)\n",
                applicationCount, slowest);
}
BENCHMARK(BM_FirstShowOnScreenTab)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

void BM_ScreenFilterKeystroke(benchmark::State &state)
{
    Installed &setup = installed();
    SettingsWindowController controller(setup.services());
    controller.showSettings(SettingsTab::screen);
    QApplication::processEvents();
    auto *page = dynamic_cast<ScreenSettingsView *>(controller.view()->page());
    QLineEdit *field = page->searchField();
    field->setFocus();
    double slowest = 0;
    int round = 0;
    for (auto _ : state) {
        // Typing "e" into an empty field, then taking it away again: each is one keystroke.
        const bool typing = round++ % 2 == 0;
        QKeyEvent press(QEvent::KeyPress, typing ? Qt::Key_E : Qt::Key_Backspace, Qt::NoModifier,
                        typing ? QStringLiteral("e") : QString());
        QElapsedTimer timer;
        timer.start();
        QApplication::sendEvent(field, &press);
        page->appList()->viewport()->repaint();
        const double ms = timer.nsecsElapsed() / 1e6;
        slowest = std::max(slowest, ms);
        state.SetIterationTime(ms / 1000.0);
    }
    state.counters["slowest_ms"] = slowest;
    std::printf("One Screen filter keystroke over %d apps: slowest %.2f ms (target 16 ms)\n", applicationCount,
                slowest);
}
BENCHMARK(BM_ScreenFilterKeystroke)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_installed.reset();
    return 0;
}
