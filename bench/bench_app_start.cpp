// Start-up and running cost of the built `lumora` on the current X display:
// time from start to the status item, time to the first stored frame, and the
// average CPU of the program with capture on, over a static screen and over a
// screen whose text changes every 10 seconds.
// Usage: bench_app_start [seconds per CPU phase, default 300] (needs DISPLAY).
#include "Platform/Crypto.h"
#include "Platform/FileIO.h"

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

long long frameCount(const fs::path &dataRoot)
{
    if (!fs::exists(dataRoot / ".encryption_key") || !fs::exists(dataRoot / "db.sqlite"))
        return 0;
    sqlite3 *db = nullptr;
    long long count = 0;
    if (sqlite3_open_v2((dataRoot / "db.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        const std::string pragma =
            "PRAGMA key = \"x'" + Crypto::toHex(FileIO::readFile(dataRoot / ".encryption_key")) + "'\";";
        sqlite3_exec(db, pragma.c_str(), nullptr, nullptr, nullptr);
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM frame", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            count = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return count;
}

// User plus system CPU seconds of a process and, summed, of its children still running.
double cpuSeconds(qint64 pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int index = 3; fields >> field; ++index)
        if (index == 14 || index == 15 || index == 16 || index == 17) // utime stime cutime cstime
            ticks += std::stod(field);
    return ticks / double(::sysconf(_SC_CLK_TCK));
}

double averageCpu(qint64 pid, int seconds, QLabel &window, bool changing)
{
    const double start = cpuSeconds(pid);
    QElapsedTimer timer;
    timer.start();
    int round = 0;
    while (timer.elapsed() < seconds * 1000LL) {
        if (changing && timer.elapsed() >= round * 10000LL)
            window.setText(QStringLiteral("Changing text number %1 at %2").arg(++round).arg(timer.elapsed()));
        pump(200);
    }
    return 100.0 * (cpuSeconds(pid) - start) / (double(timer.elapsed()) / 1000.0);
}

} // namespace

int main(int argc, char **argv)
{
    if (!std::getenv("DISPLAY")) {
        std::puts("bench_app_start: needs a display (run under scripts/with-desktop)");
        return 0;
    }
    const int phaseSeconds = argc > 1 ? std::atoi(argv[1]) : 300;
    const char *binary = std::getenv("LUMORA_LUMORA_BINARY");
    const fs::path lumoraPath = binary ? fs::path(binary) : fs::path(argv[0]).parent_path().parent_path() / "lumora";

    QApplication application(argc, argv);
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
    QProcess lumora;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("LUMORA_DATA_DIR", QString::fromStdString((home / "data").string()));
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString((home / "config").string()));
    environment.insert("OMP_THREAD_LIMIT", "1");
    lumora.setProcessEnvironment(environment);
    QByteArray errors;
    QObject::connect(&lumora, &QProcess::readyReadStandardError, [&] { errors += lumora.readAllStandardError(); });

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
        if (firstFrame < 0 && frameCount(home / "data") > 0)
            firstFrame = sinceStart.elapsed();
    }
    std::printf("start to status item: %lld ms\n", (long long)trayShown);
    std::printf("start to first stored frame: %lld ms (target 3000 ms)\n", (long long)firstFrame);

    const double idle = averageCpu(lumora.processId(), phaseSeconds, window, false);
    std::printf("average CPU, static screen, %d s: %.2f%% of one core (target 2%%)\n", phaseSeconds, idle);
    const double busy = averageCpu(lumora.processId(), phaseSeconds, window, true);
    std::printf("average CPU, text changing every 10 s, %d s: %.2f%% of one core\n", phaseSeconds, busy);

    ::kill(pid_t(lumora.processId()), SIGTERM);
    lumora.waitForFinished(10000);
    std::error_code ignored;
    fs::remove_all(home, ignored);
    return 0;
}
