// Start-up and running cost of the built `lumora` on the current X display:
// time from start to the status item, time to the first stored frame, and the
// average CPU of the program and of its text-recognition workers with capture
// on, over a static screen and over a screen whose text changes every 10 seconds.
//
// First, each side in turn over a number of rounds: `lumora --version` beside a
// usual Qt program that answers it (its application object and Qt's own
// command-line parser), and the start until the
// desktop's tray has docked the status icon beside a bare Qt tray program (its
// wall time, and the CPU time the program had spent when its icon docked, which
// a busy machine disturbs less), with the ratios of the medians.
//
// Usage: bench_app_start [seconds per CPU phase, default 300] (needs DISPLAY).
//   --compare-only  stops after the comparison with the bare programs.
//   --rounds=N      rounds of the comparison (default 11).
//   --store=FOLDER  starts on a copy of a benchmark store (a BenchStore folder,
//                   e.g. build/bench-data/store-1000000), for the start-up time
//                   of a large store.
//   --growth[=SECONDS]  instead of the CPU phases: a terminal whose text changes
//                   every second fills the screen for SECONDS (default 600); then
//                   the application is ended, its frames are packed into chunks
//                   as the chunk scheduler packs them, and the data folder's
//                   growth is printed in MB per hour, with the CPU of the main
//                   process and of the workers over the run.
#include "Platform/Core/Clock.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/FileIO.h"
#include "Security/EncryptionKeyManager.h"
#include "Security/FileEncryptor.h"
#include "Storage/ChunkManager.h"
#include "Storage/ChunkScheduler.h"
#include "Storage/Database.h"
#include "Storage/FrameStore.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QProcess>
#include <QTimer>

#include <stdexcept>
#include <sqlite3.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

extern char **environ;

namespace fs = std::filesystem;

namespace {

void pump(int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// One number that a query of the store's frame table gives; 0 before the store exists.
long long frameTableNumber(const fs::path &dataRoot, const char *query)
{
    if (!fs::exists(dataRoot / ".encryption_key") || !fs::exists(dataRoot / "db.sqlite"))
        return 0;
    sqlite3 *db = nullptr;
    long long number = 0;
    if (sqlite3_open_v2((dataRoot / "db.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        const std::string pragma =
            "PRAGMA key = \"x'" + Crypto::toHex(FileIO::readFile(dataRoot / ".encryption_key", UINT64_MAX)) + "'\";";
        sqlite3_exec(db, pragma.c_str(), nullptr, nullptr, nullptr);
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(db, query, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW)
            number = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return number;
}

long long frameCount(const fs::path &dataRoot)
{
    return frameTableNumber(dataRoot, "SELECT COUNT(*) FROM frame");
}

// The id of the newest frame, a lookup at the end of the table's index: polled
// while the application starts, it must not scan a large store beside it (a
// count of a million frames takes a whole core for a tenth of a second or more).
long long newestFrameId(const fs::path &dataRoot)
{
    return frameTableNumber(dataRoot, "SELECT MAX(id) FROM frame");
}

// A process's own CPU seconds and those of its children that it has reaped,
// from /proc/PID/stat; its parent's id.
struct ProcessTimes
{
    double own = 0;
    double reapedChildren = 0;
    long parent = 0;
};

std::optional<ProcessTimes> processTimes(long pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos)
        return std::nullopt;
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    ProcessTimes times;
    const double tick = double(::sysconf(_SC_CLK_TCK));
    for (int index = 3; fields >> field; ++index) {
        if (index == 4)
            times.parent = std::stol(field);
        else if (index == 14 || index == 15) // utime stime
            times.own += std::stod(field) / tick;
        else if (index == 16 || index == 17) // cutime cstime
            times.reapedChildren += std::stod(field) / tick;
    }
    return times;
}

// CPU seconds of the application itself and of its workers (the child processes
// it runs, and those it has already reaped).
struct CpuSplit
{
    double main = 0;
    double workers = 0;
};

CpuSplit cpuSeconds(qint64 pid)
{
    CpuSplit split;
    if (const std::optional<ProcessTimes> own = processTimes(long(pid))) {
        split.main = own->own;
        split.workers = own->reapedChildren;
    }
    std::error_code ignored;
    for (const auto &entry : fs::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        if (const std::optional<ProcessTimes> child = processTimes(std::stol(name)); child && child->parent == pid)
            split.workers += child->own + child->reapedChildren;
    }
    return split;
}

// Average CPU in percent of one core over a phase, of the main process and of the workers.
CpuSplit averageCpu(qint64 pid, int seconds, QLabel &window, bool changing)
{
    const CpuSplit start = cpuSeconds(pid);
    QElapsedTimer timer;
    timer.start();
    int round = 0;
    while (timer.elapsed() < seconds * 1000LL) {
        if (changing && timer.elapsed() >= round * 10000LL)
            window.setText(QStringLiteral("Changing text number %1 at %2").arg(++round).arg(timer.elapsed()));
        pump(200);
    }
    const CpuSplit end = cpuSeconds(pid);
    const double elapsed = double(timer.elapsed()) / 1000.0;
    return {100.0 * (end.main - start.main) / elapsed, 100.0 * (end.workers - start.workers) / elapsed};
}

std::uintmax_t folderBytes(const fs::path &folder)
{
    std::uintmax_t total = 0;
    std::error_code ignored;
    for (const auto &entry : fs::recursive_directory_iterator(folder, ignored))
        if (entry.is_regular_file(ignored))
            total += entry.file_size(ignored);
    return total;
}

// Packs every stored frame into chunks, as the chunk scheduler does once the
// frames are old enough: its passes run on a clock set a day ahead.
void packAllFrames(const fs::path &dataRoot)
{
    EncryptionKeyManager keys(dataRoot);
    FileEncryptor encryptor(keys);
    Database database(dataRoot / "db.sqlite", keys);
    FrameStore frameStore(dataRoot / "frames", encryptor);
    ChunkManager chunks(dataRoot / "chunks", frameStore, encryptor);
    ManualClock clock(std::chrono::system_clock::now() + std::chrono::hours(25));
    ChunkScheduler scheduler(database, chunks, frameStore, clock);
    for (int pass = 0; pass < 100 && !database.getUnchunkedFrames(clock.now(), clock.now(), 1).empty(); ++pass)
        scheduler.performChunking();
    if (!database.execute("PRAGMA wal_checkpoint(TRUNCATE)"))
        throw std::runtime_error("a statement of the bench store failed");
}

// A terminal filling the screen that prints a few new lines every second.
std::unique_ptr<QProcess> startBusyTerminal()
{
    auto terminal = std::make_unique<QProcess>();
    terminal->start(QStringLiteral("xterm"),
                    {"-geometry", "200x60+0+0", "-fa", "DejaVu Sans Mono", "-fs", "11", "-bg", "white", "-fg", "black",
                     "-e", "bash", "-c",
                     "while :; do for f in /usr/include/*.h; do head -n 4 \"$f\"; date; sleep 1; done; done"});
    if (!terminal->waitForStarted())
        return nullptr;
    return terminal;
}


// Wall and CPU milliseconds of one run of a program to its end.
struct RunTime
{
    double wall = 0;
    double cpu = 0;
};

std::optional<RunTime> timeRun(const std::string &program, const char *argument)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::string programCopy = program, argumentCopy = argument;
    char *childArguments[] = {programCopy.data(), argumentCopy.data(), nullptr};
    QElapsedTimer timer;
    timer.start();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, childArguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return std::nullopt;
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    const double wall = double(timer.nsecsElapsed()) / 1e6;
    const auto milliseconds = [](const timeval &t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
    return RunTime{wall, milliseconds(usage.ru_utime) + milliseconds(usage.ru_stime)};
}

double median(std::vector<double> values)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The windows below the desktop's tray: an icon that docks adds its own (the
// tray reparents it), so the count grows from the moment an icon is docked.
class TrayWatcher
{
public:
    TrayWatcher() : m_connection(xcb_connect(nullptr, nullptr))
    {
        if (xcb_connection_has_error(m_connection))
            return;
        m_tray = findPanel(xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root, 3);
    }
    ~TrayWatcher() { xcb_disconnect(m_connection); }

    bool hasTray() const { return m_tray != 0; }
    int windowCount() { return m_tray ? descendants(m_tray) : 0; }

private:
    std::vector<xcb_window_t> children(xcb_window_t window)
    {
        std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(
            xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, window), nullptr), &std::free);
        if (!tree)
            return {};
        const xcb_window_t *first = xcb_query_tree_children(tree.get());
        return {first, first + xcb_query_tree_children_length(tree.get())};
    }
    // The tray's panel (trayer's window of class "panel"), which the window
    // manager has put into a frame of its own.
    xcb_window_t findPanel(xcb_window_t window, int depth)
    {
        for (const xcb_window_t child : children(window)) {
            if (className(child).rfind("panel trayer", 0) == 0)
                return child;
            if (depth > 1)
                if (const xcb_window_t found = findPanel(child, depth - 1))
                    return found;
        }
        return 0;
    }
    int descendants(xcb_window_t window)
    {
        int count = 0;
        for (const xcb_window_t child : children(window))
            count += 1 + descendants(child);
        return count;
    }
    std::string className(xcb_window_t window)
    {
        std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> property(
            xcb_get_property_reply(m_connection,
                                   xcb_get_property(m_connection, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64),
                                   nullptr),
            &std::free);
        if (!property)
            return {};
        const char *value = static_cast<const char *>(xcb_get_property_value(property.get()));
        std::string name(value, std::size_t(xcb_get_property_value_length(property.get())));
        std::replace(name.begin(), name.end(), '\0', ' ');
        return name;
    }

    xcb_connection_t *m_connection;
    xcb_window_t m_tray = 0;
};

// CPU milliseconds that the threads of a running process have had so far
// (the scheduler's own nanosecond accounting, finer than the clock ticks of
// /proc/PID/stat); -1 when the process is gone.
double threadCpuMilliseconds(qint64 pid)
{
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    double nanoseconds = 0;
    for (const auto &task : fs::directory_iterator(tasks, error)) {
        std::ifstream schedstat(task.path() / "schedstat");
        double running = 0;
        if (schedstat >> running)
            nanoseconds += running;
    }
    return error ? -1 : nanoseconds / 1e6;
}

// From the start of `program` until the tray has docked its icon: the wall
// milliseconds and the CPU milliseconds the program had spent by then (-1
// each when it did not dock). The program is ended afterwards and its icon
// gone before this returns.
struct DockTime
{
    double wall = -1;
    double cpu = -1;
};

DockTime timeToDockedIcon(TrayWatcher &tray, const QString &program, const QProcessEnvironment &environment)
{
    const int before = tray.windowCount();
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer timer;
    timer.start();
    process.start(program, {});
    DockTime docked;
    while (process.state() != QProcess::NotRunning && timer.elapsed() < 30000) {
        if (tray.windowCount() > before) {
            docked.wall = double(timer.nsecsElapsed()) / 1e6;
            docked.cpu = threadCpuMilliseconds(process.processId());
            break;
        }
        ::usleep(2000);
    }
    process.terminate();
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished(5000);
    }
    for (int wait = 0; wait < 500 && tray.windowCount() > before; ++wait)
        pump(10);
    return docked;
}

void printComparison(const fs::path &lumoraPath, const QProcessEnvironment &lumoraEnvironment, int rounds)
{
    std::vector<double> versionWall[2], versionCpu[2], docked[2], dockedCpu[2];
    TrayWatcher tray;
    if (!tray.hasTray())
        std::puts("bench_app_start: no system tray on this display; the docked icon is not timed");
    const std::string versionPrograms[2] = {lumoraPath.string(), LUMORA_BENCH_BARE_CORE_APP};
    const QString trayPrograms[2] = {QString::fromStdString(lumoraPath.string()),
                                     QStringLiteral(LUMORA_BENCH_BARE_TRAY_APP)};
    const QProcessEnvironment bareEnvironment = QProcessEnvironment::systemEnvironment();
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            // The sides swap places every round, so neither always runs first.
            const int side = (turn + round) % 2;
            if (const auto run = timeRun(versionPrograms[side], "--version")) {
                versionWall[side].push_back(run->wall);
                versionCpu[side].push_back(run->cpu);
            }
        }
        for (int turn = 0; tray.hasTray() && turn < 2; ++turn) {
            const int side = (turn + round) % 2;
            const DockTime time =
                timeToDockedIcon(tray, trayPrograms[side], side == 0 ? lumoraEnvironment : bareEnvironment);
            if (time.wall >= 0)
                docked[side].push_back(time.wall);
            if (time.cpu >= 0)
                dockedCpu[side].push_back(time.cpu);
        }
    }
    std::printf("Medians over %d rounds, sides taking turns            lumora      bare   ratio\n", rounds);
    const auto line = [](const char *what, const std::vector<double> *sides, const char *target) {
        const double lumora = median(sides[0]), bare = median(sides[1]);
        std::printf("  %-50s %7.1f ms %7.1f ms %6.2f x (target %s)\n", what, lumora, bare,
                    bare > 0 ? lumora / bare : 0.0, target);
    };
    line("--version, wall", versionWall, "1.3 x");
    line("--version, CPU", versionCpu, "-");
    line("start to the docked tray icon", docked, "1.2 x");
    line("start to the docked tray icon, CPU", dockedCpu, "-");
}

} // namespace

int main(int argc, char **argv)
{
    if (!std::getenv("DISPLAY")) {
        std::puts("bench_app_start: needs a display (run under scripts/with-desktop)");
        return 0;
    }
    int phaseSeconds = 300;
    int growthSeconds = 0;
    fs::path storeFolder;
    bool compareOnly = false;
    int rounds = 11;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--compare-only")
            compareOnly = true;
        else if (argument.rfind("--rounds=", 0) == 0)
            rounds = std::max(1, std::atoi(argument.c_str() + 9));
        else if (argument.rfind("--store=", 0) == 0)
            storeFolder = argument.substr(8);
        else if (argument == "--growth")
            growthSeconds = 600;
        else if (argument.rfind("--growth=", 0) == 0)
            growthSeconds = std::max(10, std::atoi(argument.c_str() + 9));
        else
            phaseSeconds = std::max(1, std::atoi(argument.c_str()));
    }
    const char *binary = std::getenv("LUMORA_LUMORA_BINARY");
    const fs::path lumoraPath = binary ? fs::path(binary) : fs::path(argv[0]).parent_path().parent_path() / "lumora";

    int qtArgc = 1;
    QApplication application(qtArgc, argv);
    QLabel window(QStringLiteral("A static window for the capture benchmark"));
    QFont font = window.font();
    font.setPointSize(32);
    window.setFont(font);
    window.resize(1200, 400);
    window.show();
    window.activateWindow();
    pump(500);

    char pattern[] = "/tmp/lumora-bench-XXXXXX";
    const fs::path home = ::mkdtemp(pattern);
    fs::create_directories(home / "config" / "com.lumora");
    FileIO::writeFile(home / "config" / "com.lumora" / "Lumora.conf",
                      bytesOf("[General]\nhasCompletedOnboarding=true\nscreenCaptureEnabled=true\n"));
    const fs::path dataRoot = home / "data";
    if (!storeFolder.empty()) {
        // The store and its key, as a data root holds them.
        fs::create_directories(dataRoot);
        fs::copy_file(storeFolder / "db.sqlite", dataRoot / "db.sqlite");
        fs::copy_file(storeFolder / ".encryption_key", dataRoot / ".encryption_key");
        fs::permissions(dataRoot / ".encryption_key", fs::perms::owner_read | fs::perms::owner_write);
        std::printf("store: a copy of %s (%.0f MB)\n", storeFolder.c_str(),
                    double(fs::file_size(dataRoot / "db.sqlite")) / 1e6);
    }
    std::unique_ptr<QProcess> terminal;
    if (growthSeconds > 0) {
        terminal = startBusyTerminal();
        if (!terminal)
            std::puts("bench_app_start: xterm is missing; the busy screen is a label changing every second");
        pump(1000);
    }

    QProcess lumora;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("LUMORA_DATA_DIR", QString::fromStdString(dataRoot.string()));
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString((home / "config").string()));
    environment.insert("OMP_THREAD_LIMIT", "1");
    printComparison(lumoraPath, environment, rounds);
    if (compareOnly) {
        std::error_code ignored;
        fs::remove_all(home, ignored);
        return 0;
    }
    lumora.setProcessEnvironment(environment);
    QByteArray errors;
    QObject::connect(&lumora, &QProcess::readyReadStandardError, [&] { errors += lumora.readAllStandardError(); });

    const long long newestBefore = newestFrameId(dataRoot);
    QElapsedTimer sinceStart;
    sinceStart.start();
    lumora.start(QString::fromStdString(lumoraPath.string()), {});
    if (!lumora.waitForStarted()) {
        std::puts("bench_app_start: could not start lumora");
        return 1;
    }
    qint64 trayShown = -1, firstFrame = -1;
    while (sinceStart.elapsed() < 60000 && (trayShown < 0 || firstFrame < 0)) {
        pump(20);
        if (trayShown < 0 && errors.contains("Launch: step 8:"))
            trayShown = sinceStart.elapsed();
        if (firstFrame < 0 && newestFrameId(dataRoot) > newestBefore)
            firstFrame = sinceStart.elapsed();
    }
    std::printf("start to status item: %lld ms (target 200 ms)\n", (long long)trayShown);
    std::printf("start to first stored frame: %lld ms (target 3000 ms)\n", (long long)firstFrame);

    if (growthSeconds > 0) {
        const std::uintmax_t bytesBefore = folderBytes(dataRoot);
        const CpuSplit start = cpuSeconds(lumora.processId());
        QElapsedTimer timer;
        timer.start();
        int round = 0;
        while (timer.elapsed() < growthSeconds * 1000LL) {
            if (!terminal && timer.elapsed() >= round * 1000LL)
                window.setText(QStringLiteral("Changing text number %1 at %2").arg(++round).arg(timer.elapsed()));
            pump(200);
        }
        const CpuSplit end = cpuSeconds(lumora.processId());
        const double elapsed = double(timer.elapsed()) / 1000.0;
        ::kill(pid_t(lumora.processId()), SIGTERM);
        lumora.waitForFinished(30000);
        const long long frames = frameCount(dataRoot);
        const std::uintmax_t bytesStored = folderBytes(dataRoot);
        packAllFrames(dataRoot);
        const std::uintmax_t bytesPacked = folderBytes(dataRoot);
        const double perHour = 3600.0 / elapsed / 1e6;
        std::printf("busy terminal, %.0f s, %lld frames stored\n", elapsed, frames);
        std::printf("data folder growth before chunking: %.1f MB per hour\n",
                    double(bytesStored - bytesBefore) * perHour);
        std::printf("data folder growth after chunking: %.1f MB per hour (target 60)\n",
                    (double(bytesPacked) - double(bytesBefore)) * perHour);
        std::printf("average CPU: main process %.2f%%, workers %.2f%% of one core\n",
                    100.0 * (end.main - start.main) / elapsed, 100.0 * (end.workers - start.workers) / elapsed);
    } else {
        const CpuSplit idle = averageCpu(lumora.processId(), phaseSeconds, window, false);
        std::printf("average CPU, static screen, %d s: main %.2f%% + workers %.2f%% = %.2f%% of one core (target 2%%)\n",
                    phaseSeconds, idle.main, idle.workers, idle.main + idle.workers);
        const CpuSplit busy = averageCpu(lumora.processId(), phaseSeconds, window, true);
        std::printf("average CPU, text changing every 10 s, %d s: main %.2f%% + workers %.2f%% = %.2f%% of one core\n",
                    phaseSeconds, busy.main, busy.workers, busy.main + busy.workers);
        ::kill(pid_t(lumora.processId()), SIGTERM);
        lumora.waitForFinished(10000);
    }
    if (terminal) {
        terminal->kill();
        terminal->waitForFinished(5000);
    }
    std::error_code ignored;
    fs::remove_all(home, ignored);
    return 0;
}
