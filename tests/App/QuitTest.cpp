#include "AppTestSupport.h"

#include "Platform/Core/FileIO.h"
#include "Security/FileEncryptor.h"
#include "Storage/ChunkManager.h"
#include "Storage/ChunkScheduler.h"
#include "Storage/DatabaseTimelineStore.h"
#include "Storage/FrameStore.h"
#include "Storage/Statement.h"
#include "Storage/TimeFormatting.h"
#include "Support/PlantedFrames.h"
#include "Views/FrameImageLoader.h"

#include <QElapsedTimer>
#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <random>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The processes whose environment names `dataRoot` as the data root and whose
// arguments include `argument`: the program's own and its recognition workers.
std::vector<pid_t> processesOf(const fs::path &dataRoot, const std::string &argument)
{
    const std::string marker = "LUMORA_DATA_DIR=" + dataRoot.string();
    std::vector<pid_t> found;
    for (const auto &entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream environ(entry.path() / "environ"), cmdline(entry.path() / "cmdline");
        const std::string environment((std::istreambuf_iterator<char>(environ)), {});
        const std::string arguments((std::istreambuf_iterator<char>(cmdline)), {});
        if (environment.find(marker + '\0') != std::string::npos
            && arguments.find('\0' + argument + '\0') != std::string::npos)
            found.push_back(pid_t(std::stoi(name)));
    }
    return found;
}

// The store of one data root, opened by the test while the program is not running.
struct Store
{
    explicit Store(const fs::path &root) : root(root) {}

    fs::path root;
    EncryptionKeyManager keys{root};
    FileEncryptor encryptor{keys};
    Database database{root / "db.sqlite", keys};
    FrameStore frames{root / "frames", encryptor};
    ChunkManager chunks{root / "chunks", frames, encryptor};

    // Frames old enough for a chunk pass, and older pending ones for the backfill.
    void seed(int number)
    {
        const auto now = std::chrono::system_clock::now();
        const std::int64_t appId = database.upsertApp("org.gnome.Terminal", "Terminal");
        Statement segment(database, "INSERT INTO segment (type, appId, startTime, endTime) VALUES ('screenshot', ?, ?, ?)");
        segment.bind(1, appId).bind(2, TimeFormatting::iso8601(now - 2h)).bind(3, TimeFormatting::iso8601(now - 1h));
        const std::int64_t segmentId = segment.insert();
        for (int i = 0; i < 12; ++i) {
            const auto at = now - 2h + std::chrono::seconds(number * 100 + i * 5);
            const bool pending = i % 4 == 0;
            const Image image = Image::filled(160, 100, std::uint8_t(number * 13 + i * 7), std::uint8_t(i * 20), 90);
            const std::optional<std::string> path = frames.saveFrame(image, at);
            ASSERT_TRUE(path);
            Statement frame(database, "INSERT INTO frame (createdAt, segmentId, imagePath, width, height, ocrStatus) "
                                      "VALUES (?, ?, ?, 128, 80, ?)");
            frame.bind(1, TimeFormatting::iso8601(at)).bind(2, segmentId).bind(3, *path).bind(4, pending ? "pending" : "done");
            ASSERT_GT(frame.insert(), 0);
        }
    }

    // Frames whose image loads neither from its file nor from its chunk.
    std::vector<std::int64_t> unreadableFrames()
    {
        DatabaseTimelineStore store(database);
        FrameImageLoader loader(frames, store, chunks);
        std::vector<std::int64_t> unreadable;
        Statement rows(database, "SELECT id, imagePath, chunkId, frameIndex FROM frame ORDER BY id");
        while (rows.next()) {
            FrameImageLoader::Source source{rows.columnInt64(0), rows.columnText(1), std::nullopt, std::nullopt};
            if (!rows.isNull(2)) {
                source.chunkId = rows.columnInt64(2);
                source.frameIndex = rows.columnInt(3);
            }
            if (!loader.load(source))
                unreadable.push_back(source.id);
        }
        return unreadable;
    }

    int count(const char *sql)
    {
        Statement rows(database, sql);
        return rows.next() ? rows.columnInt(0) : -1;
    }
};

// A data root and settings of the test's own (capture on or off), and the
// environment that starts the program on them with a chunk pass at once.
struct Home
{
    explicit Home(bool capture)
    {
        fs::create_directories(dataRoot);
        fs::create_directories(config / "com.lumora");
        FileIO::writeFile(config / "com.lumora" / "Lumora.conf",
                          bytesOf(std::string("[General]\nhasCompletedOnboarding=true\nscreenCaptureEnabled=") +
                                  (capture ? "true" : "false") + "\n"));
    }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove("QT_QPA_PLATFORM");
        environment.insert("LUMORA_DATA_DIR", QString::fromStdString(dataRoot.string()));
        environment.insert("XDG_CONFIG_HOME", QString::fromStdString(config.string()));
        environment.insert("LUMORA_CONFIG_URL", "http://127.0.0.1:9");
        environment.insert("LUMORA_CHUNK_PASS_AT_LAUNCH", "1");
        return environment;
    }

    TemporaryDirectory folder;
    fs::path dataRoot = folder.path() / "data";
    fs::path config = folder.path() / "config";
};

} // namespace

TEST(Quit, EveryQuitEndsWithinThreeSecondsAndLeavesTheStoreReadable)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "needs a display (run under scripts/with-desktop)";
    auto application = makeApplication();
    const Home home(true);
    const fs::path &dataRoot = home.dataRoot;
    QProcessEnvironment environment = home.environment();
    environment.insert("OMP_THREAD_LIMIT", "1");
    environment.insert("LUMORA_LAUNCH_STEPS", "1"); // the test counts from the first step

    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> quitAfter(0, 3000);
    int chunked = 0;
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        {
            Store store(dataRoot);
            store.seed(run);
        }
        QProcess lumora;
        lumora.setProcessEnvironment(environment);
        lumora.setReadChannel(QProcess::StandardError);
        lumora.start(QString::fromStdString(lumoraBinary()), {});
        ASSERT_TRUE(lumora.waitForStarted());
        // The random moment counts from the launch sequence's first step: before
        // main() runs, a signal's default action ends any program.
        QByteArray log;
        QElapsedTimer launching;
        launching.start();
        while (!log.contains("Launch: step 1") && launching.elapsed() < 20'000 && lumora.state() == QProcess::Running)
            if (lumora.waitForReadyRead(200))
                log += lumora.readAllStandardError();
        ASSERT_TRUE(log.contains("Launch: step 1")) << "no launch within 20 s\n" << log.toStdString();
        const int delay = quitAfter(random);
        lumora.waitForFinished(delay);
        ASSERT_EQ(lumora.state(), QProcess::Running) << "ended by itself after " << delay << " ms";

        // Three seconds in a plain build; a sanitizer build, where every step of
        // the shutdown runs several times slower, still catches a quit that hangs.
        const auto quitLimit = timeForLiveProgram(std::chrono::seconds(3));
        QElapsedTimer quitting;
        quitting.start();
        ::kill(pid_t(lumora.processId()), SIGTERM);
        const bool finished = lumora.waitForFinished(int(quitLimit.count()));
        log += lumora.readAllStandardError();
        log += "--- standard output ---\n" + lumora.readAllStandardOutput().right(4000);
        if (!finished) {
            lumora.kill();
            lumora.waitForFinished();
        }
        ASSERT_TRUE(finished) << "still running " << quitLimit.count() << " ms after SIGTERM (sent " << delay
                              << " ms after the launch began)\n"
                              << log.toStdString();
        EXPECT_LE(quitting.elapsed(), quitLimit.count());
        EXPECT_EQ(lumora.exitStatus(), QProcess::NormalExit) << log.toStdString();
        EXPECT_EQ(lumora.exitCode(), 0) << log.toStdString();
        EXPECT_EQ(processesOf(dataRoot, "--ocr-helper"), std::vector<pid_t>{}) << "a recognition worker outlived the program";

        Store store(dataRoot);
        EXPECT_EQ(store.unreadableFrames(), std::vector<std::int64_t>{});
        chunked = store.count("SELECT COUNT(*) FROM frame WHERE chunkId IS NOT NULL");
    }
    EXPECT_GT(chunked, 0) << "no chunk pass ever packed a frame";
}

// A quit while a chunk pass writes a chunk of full-screen frames, seconds of
// encoding: the chunk at hand is dropped before its next frame, the quit ends
// in time the usual way, and every frame stays as it was, its image readable,
// for the next pass to pack.
TEST(Quit, AQuitDuringAChunkPassDropsTheChunkAtHandAndEndsInTime)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "needs a display (run under scripts/with-desktop)";
    auto application = makeApplication();
    const Home home(false);
    const fs::path &dataRoot = home.dataRoot;
    {
        Store store(dataRoot);
        PlantedFrames::addFullScreenNoise(store.database, store.frames, ChunkScheduler::framesPerChunk);
    }

    QProcess lumora;
    lumora.setProcessEnvironment(home.environment());
    lumora.setProcessChannelMode(QProcess::MergedChannels);
    lumora.start(QString::fromStdString(lumoraBinary()), {});
    ASSERT_TRUE(lumora.waitForStarted());
    QByteArray log;
    QElapsedTimer waiting;
    waiting.start();
    while (!log.contains("ChunkScheduler: Encoding chunk") && waiting.elapsed() < timeForLiveProgram(30s).count() &&
           lumora.state() == QProcess::Running)
        if (lumora.waitForReadyRead(200))
            log += lumora.readAll();
    ASSERT_TRUE(log.contains("ChunkScheduler: Encoding chunk")) << "no chunk pass\n" << log.toStdString();
    // Well into the chunk's frames.
    lumora.waitForFinished(1000);
    ASSERT_EQ(lumora.state(), QProcess::Running) << log.toStdString();

    ::kill(pid_t(lumora.processId()), SIGTERM);
    const bool finished = lumora.waitForFinished(int(timeForLiveProgram(3s).count()));
    log += lumora.readAll();
    if (!finished) {
        lumora.kill();
        lumora.waitForFinished();
    }
    ASSERT_TRUE(finished) << "still running 3 s after SIGTERM\n" << log.toStdString();
    EXPECT_EQ(lumora.exitStatus(), QProcess::NormalExit) << log.toStdString();
    EXPECT_EQ(lumora.exitCode(), 0) << log.toStdString();
    EXPECT_TRUE(log.contains("ChunkManager: Stopped before frame")) << log.toStdString();
    EXPECT_FALSE(log.contains("Successfully created chunk")) << "the chunk was done before the quit";
    EXPECT_TRUE(log.contains("Lifecycle: shutdown complete\n")) << log.toStdString();

    Store store(dataRoot);
    EXPECT_EQ(store.count("SELECT COUNT(*) FROM frame WHERE chunkId IS NULL"), ChunkScheduler::framesPerChunk);
    EXPECT_EQ(store.count("SELECT COUNT(*) FROM videoChunk"), 0);
    EXPECT_EQ(store.unreadableFrames(), std::vector<std::int64_t>{});
    std::error_code error;
    for (const auto &entry : fs::recursive_directory_iterator(dataRoot / "chunks", error))
        EXPECT_FALSE(entry.is_regular_file()) << entry.path();
}
