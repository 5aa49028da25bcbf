#include "AppTestSupport.h"

#include "App/GlobalHotKey.h"
#include "App/NotificationCenter.h"
#include "App/StarredMomentManager.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Services/X11HotKey.h"
#include "Storage/Statement.h"
#include "Storage/TimeFormatting.h"

#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <csignal>

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t sKey = 1;
constexpr std::uint32_t commandOption = GlobalHotKey::cmdKey | GlobalHotKey::optionKey;
constexpr std::uint16_t ctrlAlt = X11HotKey::controlMask | X11HotKey::altMask;

// An X server of the test's own: the running programs of other tests on the
// shared display register the same key combination.
class PrivateDisplay
{
public:
    PrivateDisplay()
    {
        int pipe[2];
        if (::pipe(pipe) != 0)
            return;
        // The write end is inherited by the server, which writes its number there.
        m_server.start("Xvfb", {"-displayfd", QString::number(pipe[1]), "-screen", "0", "640x480x24", "-nolisten",
                                "tcp"});
        ::close(pipe[1]);
        std::string number;
        char c = 0;
        // The read ends when the server has written its number or has gone.
        while (::read(pipe[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(pipe[0]);
        if (!number.empty())
            m_name = ":" + number;
    }
    ~PrivateDisplay()
    {
        if (m_server.state() != QProcess::NotRunning) {
            m_server.terminate();
            m_server.waitForFinished(5000);
        }
    }
    // Empty when no server could be started.
    const std::string &name() const { return m_name; }

private:
    QProcess m_server;
    std::string m_name;
};

class GlobalHotKeyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (QStandardPaths::findExecutable("Xvfb").isEmpty() || QStandardPaths::findExecutable("xdotool").isEmpty())
            GTEST_SKIP() << "needs Xvfb and xdotool (run under scripts/with-desktop)";
        application = makeApplication();
        display = std::make_unique<PrivateDisplay>();
        ASSERT_FALSE(display->name().empty());
        m_environment.set("DISPLAY", display->name());
    }

    static void press(const char *keys)
    {
        ASSERT_EQ(QProcess::execute("xdotool", QString::fromLatin1(keys).split(' ')), 0) << keys;
    }

    std::unique_ptr<QApplication> application;
    std::unique_ptr<PrivateDisplay> display;
    ScopedEnvironment m_environment;
};

TEST_F(GlobalHotKeyTest, CtrlAltSRunsTheActionWhateverTheLocks)
{
    int presses = 0;
    auto hotKey = GlobalHotKey::create(sKey, commandOption, [&presses] { ++presses; });
    ASSERT_NE(hotKey, nullptr);

    press("key ctrl+alt+s");
    EXPECT_TRUE(waitUntil([&] { return presses == 1; }));
    press("key ctrl+alt+d ctrl+s alt+s");
    press("key Caps_Lock ctrl+alt+s Caps_Lock");
    EXPECT_TRUE(waitUntil([&] { return presses == 2; }));
    press("key Num_Lock ctrl+alt+s Caps_Lock ctrl+alt+s Caps_Lock Num_Lock");
    EXPECT_TRUE(waitUntil([&] { return presses == 4; }));
    processEventsFor(200);
    EXPECT_EQ(presses, 4);

    // Once destroyed, the key is free again and a press does nothing here.
    hotKey.reset();
    press("key ctrl+alt+s");
    processEventsFor(300);
    EXPECT_EQ(presses, 4);
    EXPECT_NE(X11HotKey::grab('s', ctrlAlt, [] {}), nullptr);
}

TEST_F(GlobalHotKeyTest, AKeyHeldByAnotherProgramIsReportedAndNotTaken)
{
    auto otherProgram = X11HotKey::grab('s', ctrlAlt, [] {});
    ASSERT_NE(otherProgram, nullptr);
    X11HotKey::Error error = X11HotKey::Error::noDisplay;
    EXPECT_EQ(X11HotKey::grab('s', ctrlAlt, [] {}, &error), nullptr);
    EXPECT_EQ(error, X11HotKey::Error::alreadyGrabbed);

    ::testing::internal::CaptureStderr();
    int presses = 0;
    EXPECT_EQ(GlobalHotKey::create(sKey, commandOption, [&presses] { ++presses; }), nullptr);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("GlobalHotKey: Ctrl+Alt+S could not be registered: another program holds the key combination"),
              std::string::npos)
        << log;

    // A failed registration keeps no part of the grab: the other program keeps the key.
    press("key ctrl+alt+s");
    processEventsFor(300);
    EXPECT_EQ(presses, 0);
}

// What a star from the keyboard leaves in the store and on the notification centre.
TEST_F(GlobalHotKeyTest, ThePressStarsTheLatestFrameAndTellsTheStarredList)
{
    TemporaryDirectory folder;
    EncryptionKeyManager keys(folder.path());
    Database database(folder.path() / "db.sqlite", keys);
    const std::int64_t app = database.upsertApp("org.gnome.Terminal", "Terminal");
    Statement segment(database, "INSERT INTO segment (type, appId, startTime, endTime, windowTitle) "
                                "VALUES ('screenshot', ?, '2025-03-07T10:00:00Z', '2025-03-07T10:00:00Z', 'notes.txt')");
    segment.bind(1, app);
    const std::int64_t segmentId = segment.insert();
    Statement frame(database, "INSERT INTO frame (createdAt, segmentId, imagePath, width, height, ocrStatus) "
                              "VALUES ('2025-03-07T10:00:05Z', ?, 'img/a.jpg', 100, 100, 'done')");
    frame.bind(1, segmentId);
    const std::int64_t frameId = frame.insert();
    QObject listener;
    std::vector<QString> posted;
    QObject::connect(&NotificationCenter::shared(), &NotificationCenter::posted, &listener,
                     [&posted](const QString &name) { posted.push_back(name); });

    auto hotKey = GlobalHotKey::create(sKey, commandOption, [&database] {
        StarredMomentManager::starCurrentMoment(std::nullopt, database, Clock::system());
    });
    ASSERT_NE(hotKey, nullptr);
    press("key ctrl+alt+s");

    ASSERT_TRUE(waitUntil([&] { return !posted.empty(); }));
    EXPECT_EQ(posted, std::vector<QString>{"com.lumora.starredListChanged"});
    const auto moments = database.getStarredMoments(std::nullopt, 10);
    ASSERT_EQ(moments.size(), 1u);
    EXPECT_EQ(moments[0].frameId, frameId);
    EXPECT_EQ(moments[0].timestamp, "2025-03-07T10:00:05Z");
    EXPECT_EQ(moments[0].appName, "Terminal");
    EXPECT_EQ(moments[0].windowTitle, "notes.txt");
}

// The running program, with capture off so that the store holds only what the
// test put there.
class RunningLumora : public GlobalHotKeyTest
{
protected:
    void SetUp() override
    {
        GlobalHotKeyTest::SetUp();
        if (IsSkipped())
            return;
        dataRoot = home.path() / "data";
        config = home.path() / "config";
        fs::create_directories(dataRoot);
        fs::create_directories(config / "com.lumora");
        FileIO::writeFile(config / "com.lumora" / "Lumora.conf",
                          bytesOf("[General]\nhasCompletedOnboarding=true\nscreenCaptureEnabled=false\n"));
    }
    void TearDown() override
    {
        if (lumora.state() != QProcess::NotRunning) {
            ::kill(pid_t(lumora.processId()), SIGTERM);
            lumora.waitForFinished(10000);
        }
    }

    // Starts the program and waits until its launch has registered the hot key.
    void start()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("LUMORA_DATA_DIR", QString::fromStdString(dataRoot.string()));
        environment.insert("XDG_CONFIG_HOME", QString::fromStdString(config.string()));
        environment.insert("XDG_DATA_HOME", QString::fromStdString((home.path() / "share").string()));
        environment.insert("OMP_THREAD_LIMIT", "1");
        environment.insert("LUMORA_LAUNCH_STEPS", "1"); // the last step says the launch is through
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        lumora.setProcessEnvironment(environment);
        QObject::connect(&lumora, &QProcess::readyReadStandardError,
                         [this] { log += QString::fromUtf8(lumora.readAllStandardError()); });
        lumora.start(QString::fromStdString(lumoraBinary()), {});
        ASSERT_TRUE(lumora.waitForStarted());
        ASSERT_TRUE(waitUntil([this] { return log.contains("Launch: step 12:"); }, 60000)) << log.toStdString();
    }

    // The program's starred moments, read beside it without touching its schema.
    std::vector<StarredMomentRecord> stars()
    {
        std::vector<StarredMomentRecord> found;
        sqlite3 *opened = nullptr;
        const int status = sqlite3_open_v2((dataRoot / "db.sqlite").c_str(), &opened, SQLITE_OPEN_READONLY, nullptr);
        std::unique_ptr<sqlite3, int (*)(sqlite3 *)> db(opened, sqlite3_close);
        if (status != SQLITE_OK)
            return found;
        const Bytes key = FileIO::readFile(dataRoot / ".encryption_key", UINT64_MAX);
        const std::string pragma = "PRAGMA key = \"x'" + Crypto::toHex(key) + "'\";";
        sqlite3_exec(db.get(), pragma.c_str(), nullptr, nullptr, nullptr);
        sqlite3_stmt *prepared = nullptr;
        if (sqlite3_prepare_v2(db.get(), "SELECT timestamp, frameId, appName, windowTitle FROM starredMoment", -1,
                               &prepared, nullptr) != SQLITE_OK)
            return found;
        std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)> query(prepared, sqlite3_finalize);
        auto text = [&query](int column) -> std::optional<std::string> {
            if (sqlite3_column_type(query.get(), column) == SQLITE_NULL)
                return std::nullopt;
            return reinterpret_cast<const char *>(sqlite3_column_text(query.get(), column));
        };
        while (sqlite3_step(query.get()) == SQLITE_ROW) {
            StarredMomentRecord moment;
            moment.timestamp = text(0).value_or("");
            if (sqlite3_column_type(query.get(), 1) != SQLITE_NULL)
                moment.frameId = sqlite3_column_int64(query.get(), 1);
            moment.appName = text(2);
            moment.windowTitle = text(3);
            found.push_back(std::move(moment));
        }
        return found;
    }

    // Reads the store a few times a second, not on every turn of the loop.
    bool starsAppeared(std::vector<StarredMomentRecord> &found)
    {
        processEventsFor(200);
        found = stars();
        return !found.empty();
    }

    TemporaryDirectory home;
    fs::path dataRoot;
    fs::path config;
    QProcess lumora;
    QString log;
};

TEST_F(RunningLumora, CtrlAltSStarsTheLatestStoredFrame)
{
    std::int64_t latest = 0;
    {
        EncryptionKeyManager keys(dataRoot);
        Database database(dataRoot / "db.sqlite", keys);
        for (const char *createdAt : {"2025-03-07T10:00:00Z", "2025-03-07T10:00:05Z"}) {
            Statement frame(database, "INSERT INTO frame (createdAt, imagePath, width, height, ocrStatus) "
                                      "VALUES (?, 'img/a.jpg', 100, 100, 'done')");
            frame.bind(1, createdAt);
            latest = frame.insert();
        }
    }
    start();

    press("key ctrl+alt+s");

    std::vector<StarredMomentRecord> found;
    EXPECT_TRUE(waitUntil([&] { return starsAppeared(found); }, 10000)) << log.toStdString();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].frameId, latest);
    EXPECT_EQ(found[0].timestamp, "2025-03-07T10:00:05Z");
    EXPECT_EQ(lumora.state(), QProcess::Running);
}

TEST_F(RunningLumora, WithoutFramesTheStarHasNoFrameAndTheCurrentTime)
{
    start();
    const auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);

    press("key ctrl+alt+s");

    std::vector<StarredMomentRecord> found;
    EXPECT_TRUE(waitUntil([&] { return starsAppeared(found); }, 10000)) << log.toStdString();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].frameId, std::nullopt);
    EXPECT_EQ(found[0].appName, std::nullopt);
    EXPECT_EQ(found[0].windowTitle, std::nullopt);
    const auto moment = TimeFormatting::parseIso8601(found[0].timestamp);
    ASSERT_TRUE(moment);
    EXPECT_GE(*moment, before);
    EXPECT_LE(*moment, std::chrono::system_clock::now() + std::chrono::seconds(1));
}

TEST_F(RunningLumora, AKeyTakenByAnotherProgramIsReportedAndTheProgramRuns)
{
    auto otherProgram = X11HotKey::grab('s', ctrlAlt, [] {});
    ASSERT_NE(otherProgram, nullptr);

    start();

    EXPECT_TRUE(log.contains("GlobalHotKey: Ctrl+Alt+S could not be registered: another program holds the key combination"))
        << log.toStdString();
    processEventsFor(500);
    EXPECT_EQ(lumora.state(), QProcess::Running);
}

} // namespace
