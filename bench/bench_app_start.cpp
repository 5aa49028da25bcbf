// Start-up and running cost of the built `lumora` on the current X display:
// time from start to the status item, time to the first stored frame, and the
// average CPU of the program and of its text-recognition workers with capture
// on, over a static screen and over a screen whose text changes every 10 seconds.
//
// Usage: bench_app_start [seconds per CPU phase, default 300] (needs DISPLAY).
//   --store=FOLDER  starts on a copy of a benchmark store (a BenchStore folder,
//                   e.g. build/bench-data/store-1000000), for the start-up time
//                   of a large store.
//   --growth[=SECONDS]  instead of the CPU phases: a terminal whose text changes
//                   every second fills the screen for SECONDS (default 600); then
//                   the application is ended, its frames are packed into chunks
//                   as the chunk scheduler packs them, and the data folder's
//                   growth is printed in MB per hour, with the CPU of the main
//                   process and of the workers over the run.
#include "Platform/Clock.h"
#include "Platform/Crypto.h"
#include "Platform/FileIO.h"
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

#include <sqlite3.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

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
            "PRAGMA key = \"x'" + Crypto::toHex(FileIO::readFile(dataRoot / ".encryption_key")) + "'\";";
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
    database.execute("PRAGMA wal_checkpoint(TRUNCATE)");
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
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.rfind("--store=", 0) == 0)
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
