#include "AppTestSupport.h"

#include "Platform/FileIO.h"

#include <QFont>
#include <QLabel>
#include <QProcess>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <csignal>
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
        const Bytes key = FileIO::readFile(dataRoot / ".encryption_key");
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
    ::unsetenv("QT_QPA_PLATFORM");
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
        60000);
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

} // namespace
