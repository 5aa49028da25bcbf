#include "Storage/ChunkTestFixture.h"
#include "Storage/DatabaseTestAccess.h"

#include "OCR/OCRManager.h"
#include "OCR/OCRRetryManager.h"
#include "OCR/OCRStatus.h"
#include "RenderedText.h"
#include "Storage/ChunkScheduler.h"
#include "Support/UnreadableFolder.h"

#include <QCoreApplication>

#include <sqlite3.h>

#include <future>
#include <limits>
#include <map>
#include <mutex>

using namespace std::chrono_literals;

namespace {

// Pictures carry a number in their colour, so the scripted recogniser knows which frame it sees.
Image codePicture(int code)
{
    return Image::filled(32, 24, std::uint8_t(20 + code % 10 * 22), std::uint8_t(20 + code / 100 % 10 * 22),
                         std::uint8_t(20 + code / 10 % 10 * 22));
}

int codeOf(const Image &image)
{
    const std::uint8_t *pixel = image.row(image.height / 2) + 4 * (image.width / 2);
    const auto digit = [](std::uint8_t value) { return (int(value) - 20 + 11) / 22; };
    return digit(pixel[1]) * 100 + digit(pixel[2]) * 10 + digit(pixel[0]);
}

TextObservation line(const std::string &text)
{
    return {text, 90, 0.1, 0.2, 0.4, 0.1};
}

} // namespace

class OCRRetryManagerTest : public ChunkTestFixture
{
protected:
    // The status is the process's and lives on the application's main loop, as
    // in the program: a pass's changes land once the loop runs.
    OCRRetryManagerTest()
    {
        ensureGuiApplication();
        OCRManager::setInProcessEngine([this](const Image &image, bool accurate, bool correction) {
            EXPECT_TRUE(accurate && correction);
            return recognise(codeOf(image));
        });
        m_publishing = QObject::connect(&OCRStatus::shared(), &OCRStatus::backfillRemainingChanged,
                                        [this](int remaining) { published.push_back(remaining); });
    }
    ~OCRRetryManagerTest() override
    {
        OCRManager::setInProcessEngine(nullptr);
        QObject::disconnect(m_publishing);
        OCRStatus::shared().postBackfillRemaining(0);
        QCoreApplication::processEvents();
    }

    // One pass, and the status changes it posted, landed.
    void runPass()
    {
        backfill.runPass();
        QCoreApplication::processEvents();
    }

    // Recognition by picture number: "frame <n>" unless a test scripts otherwise.
    // Throwing makes the request fail.
    std::function<std::vector<TextObservation>(int code)> recognise = [](int code) {
        return std::vector<TextObservation>{line("frame " + std::to_string(code))};
    };

    std::int64_t insertPending(Database::Date createdAt, int code, bool withImage = true,
                               const std::optional<std::string> &sharedPath = std::nullopt)
    {
        const std::string imagePath = sharedPath.value_or("2025/03/07/code-" + std::to_string(code) + ".jpg");
        if (withImage && !frameStore.imageExists(imagePath))
            storeFrame(codePicture(code), imagePath);
        Statement insert(database, "INSERT INTO frame (createdAt, imagePath, width, height, ocrStatus) "
                                   "VALUES (?, ?, 32, 24, 'pending')");
        insert.bind(1, TimeFormatting::iso8601(createdAt)).bind(2, imagePath);
        return insert.insert();
    }

    std::string statusOf(std::int64_t id) { return textOf("SELECT ocrStatus FROM frame WHERE id = " + std::to_string(id)); }
    std::string contentOf(std::int64_t id)
    {
        return textOf("SELECT text FROM ocrContent WHERE frameId = " + std::to_string(id));
    }
    std::string textOf(const std::string &sql)
    {
        Statement query(database, sql);
        return query.next() ? query.columnText(0) : "<none>";
    }

    ManualClock clock{startTime + 1h};
    OCRRetryManager backfill{database, frameStore, chunkManager, clock};
    std::vector<int> published;

private:
    QMetaObject::Connection m_publishing;
};

TEST_F(OCRRetryManagerTest, APassPagesThroughPendingFramesNewestFirstInBatchesOf200)
{
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 450; ++i)
        ids.push_back(insertPending(startTime + std::chrono::seconds(i), i));
    const std::int64_t tooNew = insertPending(clock.now() - 60s, 500);

    // Every pending-frame page asked for, as SQLite ran it.
    std::vector<std::string> pages;
    sqlite3_trace_v2(
        DatabaseTestAccess::connection(database), SQLITE_TRACE_STMT,
        [](unsigned, void *context, void *statement, void *) {
            char *sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt *>(statement));
            if (sql && std::string(sql).find("ORDER BY f.id DESC") != std::string::npos)
                static_cast<std::vector<std::string> *>(context)->push_back(sql);
            sqlite3_free(sql);
            return 0;
        },
        &pages);
    ConsoleCapture console;
    const Clock::SteadyTime began = clock.steadyNow();

    runPass();

    sqlite3_trace_v2(DatabaseTestAccess::connection(database), 0, nullptr, nullptr);
    ASSERT_EQ(pages.size(), 4u);
    const std::vector<std::int64_t> expectedBefore = {std::numeric_limits<std::int64_t>::max(), ids[250], ids[50],
                                                      ids[0]};
    for (std::size_t i = 0; i < pages.size(); ++i) {
        EXPECT_NE(pages[i].find("f.id < " + std::to_string(expectedBefore[i]) + " "), std::string::npos) << pages[i];
        EXPECT_NE(pages[i].find("LIMIT 200"), std::string::npos) << pages[i];
    }
    for (int i : {0, 1, 249, 250, 449}) {
        EXPECT_EQ(statusOf(ids[std::size_t(i)]), "done");
        EXPECT_EQ(contentOf(ids[std::size_t(i)]), "frame " + std::to_string(i));
    }
    EXPECT_EQ(statusOf(tooNew), "pending");
    EXPECT_EQ(console.linesStartingWith("OCRRetryManager: Backfilling OCR for pending frames, starting at frame "),
              std::vector<std::string>{"OCRRetryManager: Backfilling OCR for pending frames, starting at frame " +
                                       std::to_string(ids.back())});
    EXPECT_TRUE(console.contains("OCRRetryManager: Backfill pass complete. Processed: 450, failed: 0"));
    ASSERT_FALSE(published.empty());
    EXPECT_EQ(published.front(), 450);
    EXPECT_EQ(published.back(), 0);
    EXPECT_EQ(clock.steadyNow() - began, 450 * OCRRetryManager::perFrameDelay);
}

TEST_F(OCRRetryManagerTest, FramesAreReadFromFilesOrChunksAndTheirOutcomesStored)
{
    // Frame ids ascend in this order; the pass takes them from the last.
    const std::int64_t twoLines = insertPending(startTime, 1);
    const std::int64_t packed = insertPending(startTime + 1s, 2);
    const std::int64_t noFile = insertPending(startTime + 2s, 3, false);
    const std::int64_t noChunkRow = insertPending(startTime + 3s, 4);
    const std::int64_t noText = insertPending(startTime + 4s, 5);
    const std::int64_t doneMeanwhile = insertPending(startTime + 5s, 6);

    // The second frame's image now lives only in a chunk, at index 1.
    const std::optional<std::string> chunkPath = chunkManager.encodeFramesToChunk(
        {{"2025/03/07/code-1.jpg", startTime}, {"2025/03/07/code-2.jpg", startTime + 1s}}, startTime);
    ASSERT_TRUE(chunkPath);
    const std::int64_t chunkId = database.insertVideoChunk(startTime, startTime + 1s, *chunkPath, 2);
    EXPECT_TRUE(database.execute("UPDATE frame SET chunkId = " + std::to_string(chunkId) + ", frameIndex = 1 WHERE id = " +
                     std::to_string(packed)));
    EXPECT_TRUE(database.execute("UPDATE frame SET chunkId = 999, frameIndex = 0 WHERE id = " + std::to_string(noChunkRow)));
    frameStore.deleteFrame("2025/03/07/code-2.jpg");

    recognise = [&](int code) -> std::vector<TextObservation> {
        switch (code) {
        case 1:
            return {line("hello"), line("world")};
        case 2:
            return {line("from the chunk")};
        case 5:
            return {};
        case 6: // the live path finishes this frame while the backfill recognises it
            EXPECT_TRUE(database.execute("UPDATE frame SET ocrStatus = 'done' WHERE id = " + std::to_string(doneMeanwhile)));
            return {line("again")};
        }
        return {line("unexpected")};
    };
    ConsoleCapture console;

    runPass();

    EXPECT_EQ(statusOf(twoLines), "done");
    EXPECT_EQ(contentOf(twoLines), "hello world");
    EXPECT_EQ(database.getOcrBounds(twoLines).size(), 2u);
    EXPECT_EQ(statusOf(packed), "done");
    EXPECT_EQ(contentOf(packed), "from the chunk");
    EXPECT_EQ(statusOf(noText), "empty");
    EXPECT_EQ(contentOf(noText), "<none>");
    EXPECT_EQ(contentOf(doneMeanwhile), "<none>");
    EXPECT_TRUE(database.getOcrBounds(doneMeanwhile).empty());
    for (std::int64_t id : {noFile, noChunkRow}) {
        EXPECT_EQ(statusOf(id), "failed");
        EXPECT_TRUE(console.contains("OCRRetryManager: Could not load image for frame " + std::to_string(id) +
                                     ", marking failed"));
    }
    EXPECT_TRUE(console.contains("OCRRetryManager: Backfill pass complete. Processed: 4, failed: 2"));

    // Nothing is left: the next pass publishes 0 and prints nothing.
    console.clear();
    published.clear();
    runPass();
    EXPECT_TRUE(console.lines().empty());
    EXPECT_EQ(OCRStatus::shared().backfillRemaining(), 0);
}

// Frames whose day folder (of images, or of chunks for a packed one) cannot
// be opened for a pass stay pending, whether or not their image is there, and
// the pass says so once; the next pass that can read them recognises those
// whose image is there and fails the other.
TEST_F(OCRRetryManagerTest, FramesThatCannotBeReadNowStayPendingForALaterPass)
{
    const std::int64_t packed = insertPending(startTime, 3);
    const std::int64_t readable = insertPending(startTime + 1s, 1);
    const std::int64_t gone = insertPending(startTime + 2s, 2, false);
    const std::optional<std::string> chunkPath =
        chunkManager.encodeFramesToChunk({{"2025/03/07/code-3.jpg", startTime}}, startTime);
    ASSERT_TRUE(chunkPath);
    const std::int64_t chunkId = database.insertVideoChunk(startTime, startTime, *chunkPath, 1);
    EXPECT_TRUE(database.execute("UPDATE frame SET chunkId = " + std::to_string(chunkId) + ", frameIndex = 0 WHERE id = " +
                     std::to_string(packed)));
    frameStore.deleteFrame("2025/03/07/code-3.jpg");
    const std::filesystem::path day = frameStore.fullPath("2025/03/07");
    const std::filesystem::path chunkDay = (chunkManager.baseDirectory() / *chunkPath).parent_path();
    ConsoleCapture console;
    {
        UnreadableFolder frames(day);
        ASSERT_TRUE(frames.isHeld()) << frames.why();
        UnreadableFolder chunks(chunkDay);
        ASSERT_TRUE(chunks.isHeld()) << chunks.why();
        runPass();
    }

    for (std::int64_t id : {packed, readable, gone})
        EXPECT_EQ(statusOf(id), "pending") << id;
    const std::vector<std::string> said = console.linesStartingWith(
        "OCRRetryManager: 3 frames could not be read now and stay pending for a later pass. Could not read " +
        day.string());
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find(std::string(std::strerror(EACCES)) + " (system)"), std::string::npos) << said[0];
    EXPECT_TRUE(console.linesStartingWith("OCRRetryManager: Could not load image").empty());

    runPass();

    EXPECT_EQ(statusOf(readable), "done");
    EXPECT_EQ(contentOf(readable), "frame 1");
    EXPECT_EQ(statusOf(packed), "done");
    EXPECT_EQ(contentOf(packed), "frame 3");
    EXPECT_EQ(statusOf(gone), "failed");
}

// A packed frame whose chunk the store cannot say now (its query fails) is
// never marked failed: nothing is known of its image, so it waits for a pass
// that can ask, and is recognised then.
TEST_F(OCRRetryManagerTest, APackedFrameWhoseChunkTheStoreCannotSayNowStaysPending)
{
    const std::int64_t packed = insertPending(startTime, 3);
    const std::optional<std::string> chunkPath =
        chunkManager.encodeFramesToChunk({{"2025/03/07/code-3.jpg", startTime}}, startTime);
    ASSERT_TRUE(chunkPath);
    const std::int64_t chunkId = database.insertVideoChunk(startTime, startTime, *chunkPath, 1);
    EXPECT_TRUE(database.execute("UPDATE frame SET chunkId = " + std::to_string(chunkId) + ", frameIndex = 0 WHERE id = " +
                                 std::to_string(packed)));
    frameStore.deleteFrame("2025/03/07/code-3.jpg");
    ConsoleCapture console;
    // The chunks' table out of the store's reach for a while: its query fails.
    ASSERT_TRUE(database.execute("ALTER TABLE videoChunk RENAME TO videoChunkAway"));
    runPass();
    EXPECT_EQ(statusOf(packed), "pending");
    EXPECT_TRUE(console.linesStartingWith("OCRRetryManager: Could not load image").empty());

    ASSERT_TRUE(database.execute("ALTER TABLE videoChunkAway RENAME TO videoChunk"));
    runPass();
    EXPECT_EQ(statusOf(packed), "done");
    EXPECT_EQ(contentOf(packed), "frame 3");
}

// The chunk pass runs while the backfill holds a batch listed before it: it packs
// one of the listed frames (removing its JPEG) and deletes another whose image
// was already gone. The first is read from its chunk, the second passed over.
TEST_F(OCRRetryManagerTest, FramesPackedOrDeletedAfterTheBatchWasListedAreNeverMarkedFailed)
{
    const std::int64_t packedMeanwhile = insertPending(startTime, 1);
    const std::int64_t deletedMeanwhile = insertPending(startTime + 1s, 3, false);
    const std::int64_t first = insertPending(startTime + 2s, 2);
    ManualClock dayLater{startTime + 48h};
    ChunkScheduler chunking(database, chunkManager, frameStore, dayLater);
    recognise = [&](int code) {
        if (code == 2)
            chunking.performChunking();
        return std::vector<TextObservation>{line("frame " + std::to_string(code))};
    };
    ConsoleCapture console;

    runPass();

    ASSERT_EQ(console.linesStartingWith("ChunkScheduler: Successfully created chunk ").size(), 1u);
    EXPECT_FALSE(frameStore.imageExists("2025/03/07/code-1.jpg"));
    EXPECT_EQ(statusOf(first), "done");
    EXPECT_EQ(statusOf(packedMeanwhile), "done");
    EXPECT_EQ(contentOf(packedMeanwhile), "frame 1");
    EXPECT_EQ(statusOf(deletedMeanwhile), "<none>");
    EXPECT_TRUE(console.linesStartingWith("OCRRetryManager: Could not load image").empty());
    EXPECT_TRUE(console.contains("OCRRetryManager: Backfill pass complete. Processed: 2, failed: 0"));
}

// A frame waiting for text whose plain image is a second name of a user's
// picture: neither the backfill nor the chunk pass reads it, its words never
// reach the store, and its name stays. Each says so once, not at every pass.
TEST_F(OCRRetryManagerTest, AFrameImageThatIsASecondNameOfAUsersPictureIsNeverRead)
{
    TemporaryDirectory outside;
    const std::filesystem::path usersPicture = outside.path() / "holiday.jpg";
    const Bytes usersBytes = *ImageIO::encodeJpeg(codePicture(7), 90);
    FileIO::writeFile(usersPicture, usersBytes, 0644);
    const std::int64_t readable = insertPending(startTime, 1);
    const std::int64_t planted = insertPending(startTime + 1s, 7, false);
    const std::filesystem::path plantedImage = frameStore.fullPath("2025/03/07/code-7.jpg");
    std::filesystem::create_hard_link(usersPicture, plantedImage);
    ReadWatch usersReads(usersPicture);
    ConsoleCapture console;

    runPass();
    runPass();
    ManualClock dayLater{startTime + 48h};
    ChunkScheduler chunking(database, chunkManager, frameStore, dayLater);
    chunking.performChunking();
    chunking.performChunking();

    EXPECT_EQ(usersReads.reads(), std::vector<std::string>{});
    EXPECT_EQ(statusOf(readable), "done");
    EXPECT_EQ(statusOf(planted), "failed");
    EXPECT_EQ(contentOf(planted), "<none>");
    EXPECT_EQ(textOf("SELECT chunkId FROM frame WHERE id = " + std::to_string(planted)), "");
    EXPECT_EQ(std::filesystem::hard_link_count(plantedImage), 2u);
    EXPECT_EQ(FileIO::readFile(usersPicture, UINT64_MAX), usersBytes);
    EXPECT_EQ(console.linesStartingWith("OCRRetryManager: Could not load image for frame "),
              std::vector<std::string>{"OCRRetryManager: Could not load image for frame " + std::to_string(planted) +
                                       ", marking failed"});
    // Once by the backfill and once by the chunk pass, neither again at its next pass.
    const std::string refusal = "Failed to read frame: Could not read " + plantedImage.string() + ": it has 2 names, not one";
    EXPECT_EQ(console.linesStartingWith("Failed to read frame: "), (std::vector<std::string>{refusal, refusal}));
}

TEST_F(OCRRetryManagerTest, ThreeRecognitionFailuresInARowEndThePass)
{
    std::vector<std::int64_t> ids;
    for (int code = 0; code < 8; ++code)
        ids.push_back(insertPending(startTime + std::chrono::seconds(code), code));
    // Taken newest first: 7 and 6 fail, 5 succeeds, then 4, 3 and 2 fail.
    recognise = [](int code) -> std::vector<TextObservation> {
        if (code == 5)
            return {line("five")};
        throw std::runtime_error("recogniser down");
    };
    ConsoleCapture console;

    runPass();

    EXPECT_TRUE(console.contains("OCRRetryManager: OCR unavailable, pausing backfill after 1 frames"));
    EXPECT_TRUE(console.linesStartingWith("OCRRetryManager: Backfill pass complete.").empty());
    EXPECT_EQ(statusOf(ids[5]), "done");
    for (int code : {0, 1, 2, 3, 4, 6, 7})
        EXPECT_EQ(statusOf(ids[std::size_t(code)]), "pending") << code;
    EXPECT_EQ(OCRStatus::shared().backfillRemaining(), 7); // the last value stays until the next pass
    EXPECT_EQ(console.linesStartingWith("Failed to perform OCR: ").size(), 5u);
}

TEST_F(OCRRetryManagerTest, ProgressIsPrintedEveryFiveHundredFrames)
{
    for (int i = 0; i < 1000; ++i)
        insertPending(startTime + std::chrono::seconds(i), 7, true, "2025/03/07/shared.jpg");
    ConsoleCapture console;

    runPass();

    EXPECT_EQ(console.linesStartingWith("OCRRetryManager: Backfilled "),
              (std::vector<std::string>{
                  "OCRRetryManager: Backfilled 500 frames (failed: 0), now at " +
                      TimeFormatting::iso8601(startTime + 500s),
                  "OCRRetryManager: Backfilled 1000 frames (failed: 0), now at " + TimeFormatting::iso8601(startTime),
              }));
}

TEST_F(OCRRetryManagerTest, PassesRunAtStartAndTenMinutesAfterEachEnds)
{
    SteppedClock stepped{startTime + 1h};
    OCRRetryManager timed(database, frameStore, chunkManager, stepped);
    insertPending(startTime, 1);
    recognise = [](int) -> std::vector<TextObservation> { throw std::runtime_error("down"); };
    ConsoleCapture console;
    const auto passes = [&] {
        return console.linesStartingWith("OCRRetryManager: Backfilling OCR for pending frames").size();
    };

    const Clock::SteadyTime started = stepped.steadyNow();

    timed.start();
    timed.start();
    EXPECT_TRUE(eventually([&] { return passes() == 1 && timed.passesCompleted() == 1; }));
    // The pass took no time on this clock: the next one is due 600 s from the start.
    ASSERT_TRUE(eventually([&] { return stepped.isWaitingUntil(started + 600s); }));
    stepped.advance(599s);
    EXPECT_TRUE(stepped.isWaitingUntil(started + 600s));
    EXPECT_EQ(passes(), 1u);
    stepped.advance(1s);
    EXPECT_TRUE(eventually([&] { return passes() == 2; }));
    timed.stop();
}

TEST_F(OCRRetryManagerTest, StopEndsThePauseBetweenFramesAtOnce)
{
    SteppedClock stepped{startTime + 1h};
    OCRRetryManager timed(database, frameStore, chunkManager, stepped);
    const std::int64_t older = insertPending(startTime, 1);
    const std::int64_t newer = insertPending(startTime + 1s, 2);

    timed.start();
    // After the newest frame the pass pauses on a clock that only the test moves.
    ASSERT_TRUE(eventually([&] { return stepped.isWaitingUntil(stepped.steadyNow() + OCRRetryManager::perFrameDelay); }));
    auto stopping = std::async(std::launch::async, [&] { timed.stop(); });
    EXPECT_EQ(stopping.wait_for(5s), std::future_status::ready);

    EXPECT_EQ(statusOf(newer), "done");
    EXPECT_EQ(statusOf(older), "pending");
    EXPECT_EQ(timed.passesCompleted(), 1);
}
