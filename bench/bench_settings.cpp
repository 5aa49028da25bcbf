// The settings window with 2,000 installed applications: its first show on the
// Screen tab (the window built, laid out and painted) and one keystroke in the
// application search (the list filtered again and repainted). The Storage tab:
// the disk usage walk over 100,000 files, and the longest stall of the main
// thread while "Delete All Data" empties a copy of the 1,000,000-frame store.
#include "App/AudioCaptureManager.h"
#include "App/HeadphoneDetector.h"
#include "App/InstalledAppsProvider.h"
#include "BenchStore.h"
#include "Capture/ExclusionManager.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Core/UserDefaults.h"
#include "Security/EncryptionKeyManager.h"
#include "Security/FileEncryptor.h"
#include "Storage/Database.h"
#include "Storage/FrameStore.h"
#include "Storage/StorageMaintenance.h"
#include "Views/HelpWindowController.h"
#include "Views/ScreenSettingsView.h"
#include "Views/SettingsView.h"
#include "Views/SettingsWindowController.h"
#include "Views/StorageSettingsView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <chrono>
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
    HeadphoneDetector headphones{PulseConnection::Options{"unix:/nonexistent/lumora/native"}};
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

constexpr int usageFileCount = 100'000;

void BM_DiskUsageWalk(benchmark::State &state)
{
    const fs::path root = fs::temp_directory_path() / ("lumora-bench-usage-" + std::to_string(::getpid()));
    std::int64_t expected = 0;
    for (int folder = 0; folder < usageFileCount / 1000; ++folder) {
        const fs::path day = root / "frames" / std::to_string(folder);
        fs::create_directories(day);
        for (int file = 0; file < 1000; ++file) {
            const std::size_t size = std::size_t(file % 7) * 100;
            FileIO::writeFile(day / (std::to_string(file) + ".jpg.enc"), Bytes(size, 1));
            expected += std::int64_t(size);
        }
    }
    double slowest = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        const std::int64_t total = StorageMaintenance::diskUsage(root).bytes;
        const double ms = timer.nsecsElapsed() / 1e6;
        if (total != expected)
            state.SkipWithError("the walk counted another total");
        slowest = std::max(slowest, ms);
        state.SetIterationTime(ms / 1000.0);
    }
    fs::remove_all(root);
    state.counters["slowest_ms"] = slowest;
    std::printf("Disk usage walk over %d files: slowest %.1f ms (target 500 ms)\n", usageFileCount, slowest);
}
BENCHMARK(BM_DiskUsageWalk)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_DeleteAllMainThreadStall(benchmark::State &state)
{
    Installed &setup = installed();
    const fs::path source = BenchStore::defaultFolder(1'000'000);
    {
        // Built once and cached under the build tree.
        BenchStore store(source, BenchStore::Options{});
    }
    double longestStall = 0;
    for (auto _ : state) {
        const fs::path root = setup.root / "delete-all";
        fs::remove_all(root);
        fs::create_directories(root);
        fs::copy_file(source / "db.sqlite", root / "db.sqlite");
        fs::copy_file(source / ".encryption_key", root / ".encryption_key");
        EncryptionKeyManager keys(root);
        FileEncryptor encryptor(keys);
        Database database(root / "db.sqlite", keys);
        FrameStore frames(root / "frames", encryptor);
        StorageMaintenance maintenance({root, &database, &frames});
        SettingsServices services = setup.services();
        services.storage = &maintenance;
        StorageSettingsView page(services);
        page.show();
        while (page.diskUsageLabel()->text() == "Calculating...")
            QApplication::processEvents(QEventLoop::AllEvents, 5);

        // The main thread's turns, a millisecond apart while nothing holds it.
        using Clock = std::chrono::steady_clock;
        Clock::time_point lastTurn = Clock::now();
        double stall = 0;
        QTimer ticker;
        ticker.setInterval(1);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            const Clock::time_point now = Clock::now();
            stall = std::max(stall, std::chrono::duration<double, std::milli>(now - lastTurn).count());
            lastTurn = now;
        });
        ticker.start();
        QElapsedTimer timer;
        timer.start();
        page.deleteAllData();
        // Asked after the deletion, on the same queue: it ends after it.
        bool done = false;
        QObject marker;
        maintenance.calculateDiskUsage(&marker, [&](const FileTree::Total &) { done = true; });
        lastTurn = Clock::now();
        while (!done)
            QApplication::processEvents(QEventLoop::WaitForMoreEvents);
        ticker.stop();
        const double ms = timer.nsecsElapsed() / 1e6;
        longestStall = std::max(longestStall, stall);
        state.SetIterationTime(ms / 1000.0);
        std::printf("Delete All on the 1,000,000-frame store: %.0f ms off the main thread\n", ms);
    }
    state.counters["longest_stall_ms"] = longestStall;
    std::printf("Longest main-thread stall during Delete All: %.1f ms (target 50 ms)\n", longestStall);
}
BENCHMARK(BM_DeleteAllMainThreadStall)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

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
