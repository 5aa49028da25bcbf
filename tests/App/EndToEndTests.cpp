#include "AppTestSupport.h"
#include "ScreenDriver.h"

#include "Platform/Core/FileIO.h"
#include "Storage/TimeFormatting.h"

#include <QFont>
#include <QLabel>
#include <QProcess>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <memory>

namespace {

namespace fs = std::filesystem;

// The store as an outside reader sees it: opened on its own with the key file.
class IndependentReader
{
public:
    explicit IndependentReader(const fs::path &dataRoot)
    {
        if (sqlite3_open_v2((dataRoot / "db.sqlite").c_str(), &m_db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
            return;
        const Bytes key = FileIO::readFile(dataRoot / ".encryption_key", UINT64_MAX);
        const std::string pragma = "PRAGMA key = \"x'" + Crypto::toHex(key) + "'\";";
        sqlite3_exec(m_db, pragma.c_str(), nullptr, nullptr, nullptr);
    }
    ~IndependentReader() { sqlite3_close(m_db); }

    long long count(const char *sql, const char *text = nullptr)
    {
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(m_db, sql, -1, &statement, nullptr) != SQLITE_OK)
            return -1;
        std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)> finalizer(statement, sqlite3_finalize);
        if (text)
            sqlite3_bind_text(statement, 1, text, -1, SQLITE_TRANSIENT);
        return sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
    }

private:
    sqlite3 *m_db = nullptr;
};

TEST(EndToEnd, TheProgramRecordsAWindowsTextIntoTheEncryptedStore)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "needs a display (run under scripts/with-desktop)";
    const DisplayLock display;
    const ScopedEnvironment realDisplay("QT_QPA_PLATFORM", std::nullopt);
    TemporaryDirectory home;
    const fs::path dataRoot = home.path() / "data";
    const fs::path config = home.path() / "config";
    fs::create_directories(config / "com.lumora");
    FileIO::writeFile(config / "com.lumora" / "Lumora.conf",
                      bytesOf("[General]\nhasCompletedOnboarding=true\nscreenCaptureEnabled=true\n"));

    auto application = makeApplication(false);
    QLabel window(QStringLiteral("Quokka harbour lighthouse"));
    QFont font = window.font();
    font.setPointSize(48);
    window.setFont(font);
    window.setStyleSheet("background: white; color: black; padding: 40px");
    window.show();
    window.activateWindow();
    ASSERT_TRUE(waitUntil([&] { return window.isActiveWindow(); }));

    QProcess lumora;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("LUMORA_DATA_DIR", QString::fromStdString(dataRoot.string()));
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString(config.string()));
    environment.insert("LUMORA_LAUNCH_STEPS", "1"); // the steps whose order the test checks
    environment.insert("OMP_THREAD_LIMIT", "1");
    lumora.setProcessEnvironment(environment);
    lumora.start(QString::fromStdString(lumoraBinary()), {});
    ASSERT_TRUE(lumora.waitForStarted());

    bool found = false;
    waitUntil(
        [&] {
            if (!fs::exists(dataRoot / ".encryption_key"))
                return false;
            IndependentReader reader(dataRoot);
            found = reader.count("SELECT COUNT(*) FROM frame") > 0 &&
                    reader.count("SELECT COUNT(*) FROM ocrFts WHERE ocrFts MATCH ?", "\"lighthouse\"") > 0;
            return found;
        },
        timeForLiveProgram(std::chrono::seconds(60)));
    ::kill(pid_t(lumora.processId()), SIGTERM);
    lumora.waitForFinished(10000);
    const QString log = QString::fromUtf8(lumora.readAllStandardError());
    EXPECT_TRUE(found) << log.toStdString();

    // The launch steps appear in their order.
    qsizetype previous = -1;
    for (int step = 1; step <= 12; ++step) {
        const qsizetype at = log.indexOf(QStringLiteral("Launch: step %1:").arg(step));
        EXPECT_GT(at, previous) << "step " << step;
        previous = at;
    }
}

TEST(EndToEnd, TheLaunchSweepsLeftoversAndEverythingInTheDataRootIsPrivate)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "needs a display (run under scripts/with-desktop)";
    const DisplayLock display;
    const ScopedEnvironment realDisplay("QT_QPA_PLATFORM", std::nullopt);
    const mode_t previousMask = ::umask(022);
    TemporaryDirectory home;
    const fs::path dataRoot = home.path() / "data";
    const fs::path config = home.path() / "config";
    fs::create_directories(config / "com.lumora");
    FileIO::writeFile(config / "com.lumora" / "Lumora.conf", bytesOf("[General]\nhasCompletedOnboarding=true\n"));

    // An installation that an earlier process left mid-write: temporary files, a
    // sealed frame whose row was never inserted, and a frame that belongs.
    ASSERT_TRUE(FileIO::createPrivateDirectories(dataRoot / "frames/2025/03/07"));
    ASSERT_TRUE(FileIO::createPrivateDirectories(dataRoot / "chunks/2025/03/07"));
    const std::vector<fs::path> leftovers = {
        dataRoot / "frames/2025/03/07/09-00-00-000.jpg.enc.tmp-0123456789ab",
        dataRoot / "chunks/2025/03/07/09-00-00.mp4.enc.tmp-ba9876543210",
        dataRoot / "frames/2025/03/07/09-00-05-000.jpg.enc",
    };
    const fs::path kept = dataRoot / "frames/2025/03/07/09-00-10-000.jpg.enc";
    {
        EncryptionKeyManager keys(dataRoot);
        Database database(dataRoot / "db.sqlite", keys);
        ASSERT_GT(database.insertFrame(*TimeFormatting::parseIso8601("2025-03-07T09:00:10Z"), 1,
                                       "2025/03/07/09-00-10-000.jpg", 10, 10),
                  0);
        for (const fs::path &path : leftovers)
            FileIO::writeFile(path, Bytes{1, 2, 3});
        FileIO::writeFile(kept, Bytes{1, 2, 3});
    }

    auto application = makeApplication(false);
    QProcess lumora;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("LUMORA_DATA_DIR", QString::fromStdString(dataRoot.string()));
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString(config.string()));
    environment.insert("OMP_THREAD_LIMIT", "1");
    lumora.setProcessEnvironment(environment);
    lumora.start(QString::fromStdString(lumoraBinary()), {});
    ASSERT_TRUE(lumora.waitForStarted());
    QString log;
    const bool swept = waitUntil(
        [&] {
            lumora.waitForReadyRead(50);
            log += QString::fromUtf8(lumora.readAllStandardError());
            return log.contains(QStringLiteral("launch sweep removed"));
        },
        30000);
    ::kill(pid_t(lumora.processId()), SIGTERM);
    lumora.waitForFinished(10000);
    log += QString::fromUtf8(lumora.readAllStandardError());
    ::umask(previousMask);
    ASSERT_TRUE(swept) << log.toStdString();

    EXPECT_TRUE(log.contains(QStringLiteral("launch sweep removed 2 temporary files, 1 frame files without a row")))
        << log.toStdString();
    for (const fs::path &path : leftovers)
        EXPECT_FALSE(FileIO::exists(path)) << path;
    EXPECT_TRUE(FileIO::exists(kept));
    int checked = 0;
    for (const auto &entry : fs::recursive_directory_iterator(dataRoot)) {
        struct stat info;
        ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, S_ISDIR(info.st_mode) ? 0700u : 0600u) << entry.path();
        ++checked;
    }
    EXPECT_GE(checked, 8);
}

// Lumora's popover never becomes the desktop's active window, which may name
// a window that has closed or none at all: with it open, every tick skips its
// frame as Lumora's own and stores nothing; once it closes, capture resumes.
TEST(EndToEnd, ThePopoverIsNeverInAFrame)
{
    if (const std::string missing = desktopMissing(); !missing.empty())
        GTEST_SKIP() << missing;
    DesktopHome home;
    home.writeSettings("screenCaptureEnabled=true\n");
    DesktopSession lumora(home.dataRoot(), home.config());
    ASSERT_TRUE(lumora.started());
    const auto frames = [&] {
        if (!fs::exists(home.dataRoot() / ".encryption_key"))
            return -1LL;
        return IndependentReader(home.dataRoot()).count("SELECT COUNT(*) FROM frame");
    };
    const auto said = [&](const char *line) { return QString::fromUtf8(lumora.collectOutput()).count(QLatin1String(line)); };
    // Capturing the desktop as it is first.
    ASSERT_TRUE(waitUntil([&] { return frames() > 0; }, timeForLiveProgram(std::chrono::seconds(60))))
        << lumora.collectOutput().toStdString();

    ASSERT_TRUE(lumora.popoverEntry("Screen Capture")) << lumora.collectOutput().toStdString();
    // Counted from the first tick that saw the popover, so that a frame whose
    // tick was under way as it opened is not taken for one of its own.
    const char *const skipped = "Skipping frame - Lumora app is active";
    ASSERT_TRUE(waitUntil([&] { return said(skipped) >= 1; }, timeForLiveProgram(std::chrono::seconds(30))))
        << lumora.collectOutput().toStdString();
    const long long before = frames();
    // Two more ticks with the popover open, each of them skipped as Lumora's own.
    ASSERT_TRUE(waitUntil([&] { return said(skipped) >= 3; }, timeForLiveProgram(std::chrono::seconds(30))))
        << lumora.collectOutput().toStdString();
    EXPECT_EQ(frames(), before) << lumora.collectOutput().toStdString();

    // Closed by a click on its status item: the next tick is the desktop's again.
    const std::optional<QRect> icon = trayIconFrame(lumora.pid());
    ASSERT_TRUE(icon);
    click(icon->center());
    EXPECT_TRUE(waitUntil([&] { return said("Lumora window no longer in front - capture resumed") >= 1; },
                          timeForLiveProgram(std::chrono::seconds(30))))
        << lumora.collectOutput().toStdString();
}

} // namespace
