#include "AppTestSupport.h"

#include "App/GlobalHotKey.h"
#include "App/NotificationCenter.h"
#include "App/StarredMomentManager.h"
#include "Platform/FileIO.h"
#include "Platform/X11HotKey.h"
#include "Storage/Statement.h"
#include "Storage/TimeFormatting.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <csignal>

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t sKey = 1;
constexpr std::uint32_t commandOption = GlobalHotKey::cmdKey | GlobalHotKey::optionKey;
constexpr std::uint16_t ctrlAlt = X11HotKey::controlMask | X11HotKey::altMask;

// Tests that press keys on the shared display take turns with the other X11
// tests, which move the focus.
class GlobalHotKeyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "needs a display (run under scripts/with-desktop)";
        const std::string lockPath = "/tmp/lumora-x11-test" + std::string(std::getenv("DISPLAY")) + ".lock";
        m_lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(m_lock, 0);
        ASSERT_EQ(::flock(m_lock, LOCK_EX), 0);
        application = makeApplication();
    }
    void TearDown() override
    {
        if (m_lock >= 0)
            ::close(m_lock);
    }

    static void press(const char *keys)
    {
        ASSERT_EQ(QProcess::execute("xdotool", QString::fromLatin1(keys).split(' ')), 0) << keys;
    }

    std::unique_ptr<QApplication> application;

private:
    int m_lock = -1;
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
        GlobalHotKeyTest::TearDown();
    }

    // Starts the program and waits until its launch has registered the hot key.
    void start()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("LUMORA_DATA_DIR", QString::fromStdString(dataRoot.string()));
        environment.insert("XDG_CONFIG_HOME", QString::fromStdString(config.string()));
        environment.insert("XDG_DATA_HOME", QString::fromStdString((home.path() / "share").string()));
        environment.insert("OMP_THREAD_LIMIT", "1");
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        lumora.setProcessEnvironment(environment);
        QObject::connect(&lumora, &QProcess::readyReadStandardError,
                         [this] { log += QString::fromUtf8(lumora.readAllStandardError()); });
        lumora.start(QString::fromStdString(lumoraBinary()), {});
        ASSERT_TRUE(lumora.waitForStarted());
        ASSERT_TRUE(waitUntil([this] { return log.contains("Launch: step 12:"); }, 60000)) << log.toStdString();
    }

    std::vector<StarredMomentRecord> stars()
    {
        EncryptionKeyManager keys(dataRoot);
        Database database(dataRoot / "db.sqlite", keys);
        return database.getStarredMoments(std::nullopt, 10);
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
