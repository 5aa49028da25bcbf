#include "ChunkTestFixture.h"

#include "Storage/ChunkScheduler.h"
#include "Platform/Core/FileDescriptor.h"
#include "Storage/RecordingPurger.h"
#include "Support/UnreadableFolder.h"

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <thread>

using namespace std::chrono_literals;

namespace {

// The real chunk manager, unless a test scripts what encoding does.
class ScriptedChunkManager : public ChunkManager
{
public:
    using ChunkManager::ChunkManager;
    std::function<std::optional<std::string>(const std::vector<Frame> &, TimePoint)> encode;
    // Runs as each real encoding begins.
    std::function<void()> beforeEncoding;

    std::optional<std::string> encodeFramesToChunk(const std::vector<Frame> &frames, TimePoint start,
                                                   std::optional<UnreadableFrame> *unreadable = nullptr,
                                                   const StopSignal *stop = nullptr,
                                                   const PathInUse &isPathInUse = {}) override
    {
        if (encode)
            return encode(frames, start);
        if (beforeEncoding)
            beforeEncoding();
        return ChunkManager::encodeFramesToChunk(frames, start, unreadable, stop, isPathInUse);
    }
};

struct PackedFrame
{
    std::int64_t chunkId;
    int frameIndex;
};

} // namespace

class ChunkSchedulerTest : public ChunkTestFixture
{
protected:
    // Two days after the fixture's frames begin.
    ManualClock clock{startTime + 48h};
    ScriptedChunkManager manager{root.path() / "chunks", frameStore, encryptor};
    ChunkScheduler scheduler{database, manager, frameStore, clock};

    // Frame rows inserted 5 seconds apart from the fixture's start time.
    std::vector<std::int64_t> insertFrames(int count, int width = 64, int height = 48)
    {
        std::vector<std::int64_t> ids;
        for (int i = 0; i < count; ++i)
            ids.push_back(insertFrame(startTime + std::chrono::seconds(5 * i), width, height, "done", i));
        return ids;
    }

    std::optional<PackedFrame> packed(std::int64_t frameId)
    {
        Statement query(database, "SELECT chunkId, frameIndex FROM frame WHERE id = ?");
        query.bind(1, frameId);
        if (!query.next() || query.isNull(0))
            return std::nullopt;
        return PackedFrame{query.columnInt64(0), query.columnInt(1)};
    }

    std::string imagePathOf(std::int64_t frameId)
    {
        Statement query(database, "SELECT imagePath FROM frame WHERE id = ?");
        query.bind(1, frameId);
        return query.next() ? query.columnText(0) : "";
    }

    // The path of the chunk that holds a frame, or "".
    std::string chunkPathOf(std::int64_t frameId)
    {
        const std::optional<PackedFrame> frame = packed(frameId);
        const std::optional<Database::ChunkInfo> chunk = frame ? database.getChunkInfo(frame->chunkId) : std::nullopt;
        return chunk ? chunk->chunkPath : "";
    }

    // Whether a packed frame, read from its chunk as readers read it, shows the fixture's picture `picture`.
    bool showsPicture(std::int64_t frameId, int picture)
    {
        const std::optional<PackedFrame> frame = packed(frameId);
        if (!frame)
            return false;
        const std::shared_ptr<const Image> image = manager.extractFrame(chunkPathOf(frameId), frame->frameIndex);
        return image && meanDifference(*image, framePicture(64, 48, picture)) < 6.0;
    }
};

TEST_F(ChunkSchedulerTest, FramesArePackedInRunsOf120AndReadFromTheirChunks)
{
    ConsoleCapture console;
    const std::vector<std::int64_t> ids = insertFrames(250);

    scheduler.performChunking();

    EXPECT_TRUE(console.contains("ChunkScheduler: Found 250 unchunked frames"));
    EXPECT_TRUE(console.contains("ChunkScheduler: Encoding chunk with 120 frames (64x48) from "
                                 "2025-03-07 13:05:30 +0000 to 2025-03-07 13:15:25 +0000"));
    std::map<std::int64_t, std::vector<int>> indexesByChunk;
    for (std::int64_t id : ids) {
        const std::optional<PackedFrame> frame = packed(id);
        ASSERT_TRUE(frame) << id;
        indexesByChunk[frame->chunkId].push_back(frame->frameIndex);
        EXPECT_FALSE(frameStore.imageExists(imagePathOf(id)));
    }
    std::vector<std::size_t> sizes;
    for (const auto &[chunkId, indexes] : indexesByChunk) {
        sizes.push_back(indexes.size());
        for (std::size_t i = 0; i < indexes.size(); ++i)
            EXPECT_EQ(indexes[i], int(i)); // ids ascend with time
        EXPECT_EQ(scalar("SELECT frameCount FROM videoChunk WHERE id = " + std::to_string(chunkId)),
                  std::int64_t(indexes.size()));
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{120, 120, 10}));
    EXPECT_EQ(console.linesStartingWith("ChunkScheduler: Successfully created chunk ").size(), 3u);
    EXPECT_TRUE(console.contains("ChunkScheduler: Successfully created chunk 3 (2025/03/07/14-25-30.mp4) with 10 "
                                 "frames, deleted 10 JPEGs"));

    // Readers now find each frame's picture in its chunk.
    for (int i : {0, 119, 120, 245, 249}) {
        SCOPED_TRACE(i);
        const std::optional<PackedFrame> frame = packed(ids[std::size_t(i)]);
        const std::optional<Database::ChunkInfo> chunk = database.getChunkInfo(frame->chunkId);
        ASSERT_TRUE(chunk);
        const std::shared_ptr<const Image> image = manager.extractFrame(chunk->chunkPath, frame->frameIndex);
        ASSERT_TRUE(image);
        EXPECT_LT(meanDifference(*image, framePicture(64, 48, i)), 6.0);
    }
}

TEST_F(ChunkSchedulerTest, OnlyFramesThatAreOldAndDoneOrLongPendingArePacked)
{
    struct Case
    {
        std::chrono::seconds age;
        std::string status;
        bool packed;
    };
    const std::vector<Case> cases = {
        {14min, "done", false},  {16min, "done", true},     {16min, "empty", true}, {16min, "failed", true},
        {16min, "pending", false}, {23h, "pending", false}, {25h, "pending", true},
    };
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < cases.size(); ++i)
        ids.push_back(insertFrame(clock.now() - cases[i].age - std::chrono::seconds(i), 64, 48, cases[i].status, int(i)));

    scheduler.performChunking();

    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(packed(ids[i]).has_value(), cases[i].packed) << cases[i].age.count() << " " << cases[i].status;
}

TEST_F(ChunkSchedulerTest, AtMost500FramesArePackedPerPassOldestFirst)
{
    std::vector<ChunkManager::Frame> seen;
    manager.encode = [&](const std::vector<ChunkManager::Frame> &frames, ChunkManager::TimePoint) {
        seen.insert(seen.end(), frames.begin(), frames.end());
        return std::optional<std::string>();
    };
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 501; ++i)
        ids.push_back(insertFrame(startTime + std::chrono::seconds(i), 64, 48, "done", 0, i < 2));
    // Only the first two images exist; the rest are ghosts, which keeps this fast.
    ConsoleCapture console;

    scheduler.performChunking();

    EXPECT_TRUE(console.contains("ChunkScheduler: Found 500 unchunked frames"));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM frame"), 3); // the two real frames and the newest, untouched
    EXPECT_EQ(scalar("SELECT id FROM frame ORDER BY id DESC LIMIT 1"), ids.back());
    ASSERT_EQ(seen.size(), 2u);
}

TEST_F(ChunkSchedulerTest, FramesOfTwoSizesGoToSeparateChunksInTimeOrder)
{
    std::vector<std::int64_t> small, large;
    for (int i = 0; i < 6; ++i) {
        const auto time = startTime + std::chrono::seconds(5 * i);
        (i % 2 ? large : small).push_back(insertFrame(time, i % 2 ? 96 : 64, i % 2 ? 64 : 48, "done", i));
    }

    scheduler.performChunking();

    for (const std::vector<std::int64_t> *group : {&small, &large}) {
        const std::int64_t chunkId = packed(group->front())->chunkId;
        for (std::size_t i = 0; i < group->size(); ++i) {
            EXPECT_EQ(packed((*group)[i])->chunkId, chunkId);
            EXPECT_EQ(packed((*group)[i])->frameIndex, int(i));
        }
    }
    EXPECT_NE(packed(small.front())->chunkId, packed(large.front())->chunkId);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM videoChunk"), 2);
}

// On the night the clocks go back, frames captured an hour apart begin runs at
// one local time: each run gets a chunk file of its own, and every frame shows
// its own picture afterwards.
TEST_F(ChunkSchedulerTest, RunsBeginningAtOneLocalTimeEachKeepTheirOwnChunk)
{
    const ScopedEnvironment timeZone{"TZ", "America/New_York"};
    // 01:20 EDT on 2025-11-02, and 01:20 EST an hour later.
    const std::chrono::system_clock::time_point daylight =
        std::chrono::sys_days{std::chrono::year{2025} / 11 / 2} + 5h + 20min;
    const std::chrono::system_clock::time_point standard = daylight + 1h;
    ManualClock later{standard + 48h};
    ChunkScheduler pass(database, manager, frameStore, later);
    ConsoleCapture console;

    std::vector<std::int64_t> ids;
    for (const auto runStart : {daylight, standard}) {
        for (int i = 0; i < ChunkScheduler::framesPerChunk; ++i)
            ids.push_back(insertFrame(runStart + std::chrono::seconds(5 * i), 64, 48, "done", int(ids.size())));
        pass.performChunking();
    }

    EXPECT_EQ(console.linesStartingWith("ChunkScheduler: Successfully created chunk ").size(), 2u);
    EXPECT_EQ(chunkPathOf(ids.front()), "2025/11/02/01-20-00.mp4");
    EXPECT_EQ(chunkPathOf(ids.back()), "2025/11/02/01-20-00_1.mp4");
    for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_TRUE(showsPicture(ids[i], int(i))) << i;
}

// A name already held, by a sealed chunk that no row names (a pass cut short
// after its write), by a plain chunk or by a row whose file is gone, stays with
// its holder; the new chunk takes the next name.
TEST_F(ChunkSchedulerTest, ANameAlreadyHeldStaysWithItsHolder)
{
    const std::filesystem::path held = root.path() / "chunks/2025/03/07/14-05-30.mp4";
    const std::filesystem::path heldSealed = held.string() + ".enc";
    struct Case
    {
        std::string name;
        std::function<void()> plant;
    };
    const std::vector<Case> cases = {
        {"sealed chunk without a row", [&] { FileIO::writeFile(heldSealed, bytesOf("a chunk of a cut pass")); }},
        {"plain chunk", [&] { FileIO::writeFile(held, bytesOf("a plain chunk")); }},
        {"row without a file",
         [&] { ASSERT_GT(database.insertVideoChunk(startTime, startTime, "2025/03/07/14-05-30.mp4", 1), 0); }},
    };
    // What lies at the held name: each file's bytes, or nothing.
    const auto heldFiles = [&] {
        std::vector<std::optional<Bytes>> files;
        for (const std::filesystem::path &file : {held, heldSealed})
            files.push_back(FileIO::exists(file) ? std::optional(FileIO::readFile(file, UINT64_MAX)) : std::nullopt);
        return files;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(database.execute("DELETE FROM frame; DELETE FROM videoChunk"));
        std::filesystem::remove_all(root.path() / "chunks/2025");
        std::filesystem::create_directories(held.parent_path());
        c.plant();
        const std::vector<std::optional<Bytes>> before = heldFiles();
        const std::vector<std::int64_t> ids = insertFrames(3);

        scheduler.performChunking();

        EXPECT_EQ(heldFiles(), before);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            EXPECT_EQ(chunkPathOf(ids[i]), "2025/03/07/14-05-30_1.mp4") << i;
            EXPECT_TRUE(showsPicture(ids[i], int(i))) << i;
        }
    }
}

TEST_F(ChunkSchedulerTest, GhostFramesAreRemovedBeforeTheRestIsPacked)
{
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 10; ++i)
        ids.push_back(insertFrame(startTime + std::chrono::seconds(5 * i), 64, 48, "done", i, i != 3 && i != 7));
    ConsoleCapture console;

    scheduler.performChunking();

    const std::vector<std::string> lines = console.lines();
    const auto position = [&](const std::string &line) {
        return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    for (int ghost : {3, 7}) {
        const std::string id = std::to_string(ids[std::size_t(ghost)]);
        EXPECT_LT(position("ChunkScheduler: Frame " + id + " has missing image file, marking as ghost"),
                  position("Database: Deleted ghost frame " + id));
        EXPECT_LT(position("Database: Deleted ghost frame " + id),
                  position("ChunkManager: Successfully created encrypted chunk with 8 frames at "
                           "2025/03/07/14-05-30.mp4"));
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM frame WHERE id = " + id), 0);
    }
    int expectedIndex = 0;
    for (int i = 0; i < 10; ++i) {
        if (i != 3 && i != 7) {
            EXPECT_EQ(packed(ids[std::size_t(i)])->frameIndex, expectedIndex++);
        }
    }

    // A run made only of ghosts makes no chunk.
    insertFrame(startTime + 1h, 64, 48, "done", 0, false);
    console.clear();
    scheduler.performChunking();
    EXPECT_TRUE(console.contains("ChunkScheduler: All frames in chunk were ghosts, skipping"));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM videoChunk"), 1);
}

// A day folder that cannot be opened now, or in which no name can be looked
// at: every frame in it keeps its row and its image, whether or not its image
// is there, and the pass says so once with its cause. Once the folder can be
// looked at, the frame whose image is really gone loses its row and the rest
// are packed.
TEST_F(ChunkSchedulerTest, FramesThatCannotBeLookedAtAreKeptUntilTheyCanBe)
{
    const struct
    {
        const char *name;
        mode_t mode;
    } faults[] = {{"day folder cannot be opened", 0}, {"names in it cannot be looked at", 0400}};
    for (const auto &fault : faults) {
        SCOPED_TRACE(fault.name);
        EXPECT_TRUE(database.execute("DELETE FROM frame; DELETE FROM videoChunk"));
        std::filesystem::remove_all(root.path() / "chunks");
        std::vector<std::int64_t> ids;
        for (int i = 0; i < 6; ++i)
            ids.push_back(insertFrame(startTime + std::chrono::seconds(5 * i), 64, 48, "done", i, i != 2));
        const std::filesystem::path day = frameStore.fullPath(imagePathOf(ids[0])).parent_path();
        ConsoleCapture console;
        {
            UnreadableFolder unreadable(day, fault.mode);
            ASSERT_TRUE(unreadable.isHeld()) << unreadable.why();
            scheduler.performChunking();
            scheduler.performChunking();
        }

        EXPECT_EQ(scalar("SELECT COUNT(*) FROM frame WHERE chunkId IS NULL"), 6);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM videoChunk"), 0);
        EXPECT_EQ(filesUnder(day), 5u);
        EXPECT_TRUE(console.linesStartingWith("Database: Deleted ghost frame").empty());
        const std::vector<std::string> said =
            console.linesStartingWith("ChunkScheduler: 6 frames could not be looked at or read now (system); "
                                      "they are kept for a later pass. Could not look at " + day.string());
        EXPECT_EQ(said.size(), 2u) << "once a pass, naming the folder or its first frame";
        for (const std::string &line : said)
            EXPECT_NE(line.find(std::strerror(EACCES)), std::string::npos) << line;

        console.clear();
        scheduler.performChunking();

        EXPECT_TRUE(console.contains("Database: Deleted ghost frame " + std::to_string(ids[2])));
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM frame"), 5);
        for (int i : {0, 1, 3, 4, 5})
            EXPECT_TRUE(showsPicture(ids[std::size_t(i)], i)) << i;
        EXPECT_TRUE(console.linesStartingWith("ChunkScheduler: 6 frames could not").empty());
    }
}

// A folder that cannot be read for long holds a whole pass's worth of the
// oldest frames: the next pass packs the frames behind them rather than look
// at the same ones again.
TEST_F(ChunkSchedulerTest, FramesPutOffGiveWayToTheFramesBehindThem)
{
    std::vector<std::int64_t> held;
    for (int i = 0; i < ChunkScheduler::framesPerPass; ++i)
        held.push_back(insertFrame(startTime + std::chrono::seconds(i), 64, 48, "done", 0, i == 0));
    std::vector<std::int64_t> behind;
    for (int i = 0; i < 3; ++i)
        behind.push_back(insertFrame(startTime + 25h + std::chrono::seconds(5 * i), 64, 48, "done", i));
    UnreadableFolder unreadable(frameStore.fullPath(imagePathOf(held[0])).parent_path(), 0);
    ASSERT_TRUE(unreadable.isHeld()) << unreadable.why();
    ConsoleCapture console;

    scheduler.performChunking();
    for (std::int64_t id : behind)
        EXPECT_FALSE(packed(id)) << "the oldest frames come first";
    scheduler.performChunking();

    for (std::size_t i = 0; i < behind.size(); ++i)
        EXPECT_TRUE(showsPicture(behind[i], int(i))) << i;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM frame WHERE chunkId IS NULL"), ChunkScheduler::framesPerPass);
    EXPECT_TRUE(console.linesStartingWith("Database: Deleted ghost frame").empty());
}

TEST_F(ChunkSchedulerTest, AFailedChunkLeavesFramesAndImagesAsTheyWere)
{
    struct Case
    {
        std::string name;
        std::function<void(const std::vector<std::int64_t> &)> sabotage;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"encoding fails",
         [this](const std::vector<std::int64_t> &) {
             manager.encode = [](const auto &, auto) { return std::optional<std::string>(); };
         },
         "ChunkScheduler: Failed to encode chunk"},
        {"chunk row refused",
         [this](const std::vector<std::int64_t> &) {
             EXPECT_TRUE(database.execute("CREATE TRIGGER refuseChunk BEFORE INSERT ON videoChunk "
                                "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
         },
         "ChunkScheduler: Failed to insert chunk record"},
        {"one frame update refused",
         [this](const std::vector<std::int64_t> &ids) {
             EXPECT_TRUE(database.execute("CREATE TRIGGER refuseFrame BEFORE UPDATE OF chunkId ON frame WHEN NEW.id = " +
                                std::to_string(ids[2]) + " BEGIN SELECT RAISE(ABORT, 'refused'); END"));
         },
         "ChunkScheduler: Failed to point frames at chunk 1, keeping their images"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(database.execute("DELETE FROM frame; DELETE FROM videoChunk; DROP TRIGGER IF EXISTS refuseChunk; "
                         "DROP TRIGGER IF EXISTS refuseFrame"));
        manager.encode = nullptr;
        const std::vector<std::int64_t> ids = insertFrames(4);
        c.sabotage(ids);
        ConsoleCapture console;

        scheduler.performChunking();

        EXPECT_TRUE(console.contains(c.message));
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM videoChunk"), 0);
        EXPECT_EQ(filesUnder(root.path() / "chunks"), 0u); // a chunk that no row names does not stay
        for (std::int64_t id : ids) {
            EXPECT_FALSE(packed(id));
            EXPECT_TRUE(frameStore.imageExists(imagePathOf(id)));
        }
    }
}

// A range deletion that commits between a chunk's encoding and its commit: the
// chunk showing the deleted frames is not kept; the frames still there are
// packed into a chunk of their own pictures, and with none left no chunk stays.
TEST_F(ChunkSchedulerTest, APurgeAtTheCommitLeavesNoChunkShowingItsFrames)
{
    struct Case
    {
        const char *name;
        int firstDeleted; // frames firstDeleted to lastDeleted of 0, 1, 2
        int lastDeleted;
    };
    for (const Case &test : {Case{"the middle frame", 1, 1}, Case{"every frame", 0, 2}}) {
        SCOPED_TRACE(test.name);
        EXPECT_TRUE(database.execute("DELETE FROM frame; DELETE FROM videoChunk"));
        std::filesystem::remove_all(root.path() / "chunks");
        const std::vector<std::int64_t> ids = insertFrames(3);
        int encodings = 0;
        manager.encode = [&](const std::vector<ChunkManager::Frame> &frames, ChunkManager::TimePoint start) {
            const std::optional<std::string> path = manager.ChunkManager::encodeFramesToChunk(frames, start);
            if (++encodings == 1)
                RecordingPurger::deleteScreenRecordings(startTime + std::chrono::seconds(5 * test.firstDeleted),
                                                        startTime + std::chrono::seconds(5 * test.lastDeleted),
                                                        database, frameStore, root.path() / "chunks");
            return path;
        };

        scheduler.performChunking();

        std::vector<std::filesystem::path> chunkFiles;
        for (const auto &entry : std::filesystem::recursive_directory_iterator(root.path() / "chunks"))
            if (entry.is_regular_file())
                chunkFiles.push_back(entry.path());
        const int kept = 3 - (test.lastDeleted - test.firstDeleted + 1);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM frame"), kept);
        if (kept == 0) {
            EXPECT_EQ(scalar("SELECT COUNT(*) FROM videoChunk"), 0);
            EXPECT_TRUE(chunkFiles.empty());
            continue;
        }
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM videoChunk"), 1);
        EXPECT_EQ(scalar("SELECT frameCount FROM videoChunk"), kept);
        ASSERT_EQ(chunkFiles.size(), 1u);
        EXPECT_EQ(chunkFiles[0], root.path() / "chunks" / (chunkPathOf(ids[0]) + ".enc"));
        EXPECT_TRUE(showsPicture(ids[0], 0));
        EXPECT_TRUE(showsPicture(ids[2], 2));
        EXPECT_EQ(packed(ids[2])->frameIndex, 1);
    }
}

TEST_F(ChunkSchedulerTest, PassesRunThirtySecondsAfterStartThenEveryFiveMinutes)
{
    SteppedClock stepped{startTime + 48h};
    ChunkScheduler timed(database, manager, frameStore, stepped);
    ConsoleCapture console;
    const auto passes = [&] { return console.linesStartingWith("ChunkScheduler: No frames to chunk").size(); };
    const Clock::SteadyTime started = stepped.steadyNow();
    // The last pass has ended and the schedule sleeps until `deadline`.
    const auto idleUntil = [&](Clock::Duration deadline) {
        return eventually([&] { return !timed.isChunking() && stepped.isWaitingUntil(started + deadline); });
    };

    timed.start();
    timed.start();
    EXPECT_EQ(console.linesStartingWith("ChunkScheduler: Started").size(), 1u);

    // The schedule sleeps until its next pass is due, and no pass runs before.
    ASSERT_TRUE(idleUntil(30s));
    stepped.advance(29s);
    EXPECT_TRUE(stepped.isWaitingUntil(started + 30s));
    EXPECT_EQ(passes(), 0u);
    stepped.advance(1s);
    EXPECT_TRUE(eventually([&] { return passes() == 1; }));
    ASSERT_TRUE(idleUntil(300s));
    stepped.advance(269s); // 299 s after start
    EXPECT_TRUE(stepped.isWaitingUntil(started + 300s));
    EXPECT_EQ(passes(), 1u);
    stepped.advance(1s);
    EXPECT_TRUE(eventually([&] { return passes() == 2; }));
    ASSERT_TRUE(idleUntil(600s));
    stepped.advance(300s);
    EXPECT_TRUE(eventually([&] { return passes() == 3; }));
    ASSERT_TRUE(idleUntil(900s));

    // A pass that outlasts the interval makes the next firing skip.
    std::mutex lock;
    std::condition_variable released;
    bool release = false;
    manager.encode = [&](const auto &, auto) {
        std::unique_lock hold(lock);
        released.wait(hold, [&] { return release; });
        return std::optional<std::string>();
    };
    insertFrames(1);
    stepped.advance(300s); // 900 s: a pass starts and blocks in encoding
    EXPECT_TRUE(eventually([&] { return timed.isChunking(); }));
    stepped.advance(300s); // 1200 s
    EXPECT_TRUE(eventually([&] { return console.contains("ChunkScheduler: Already chunking, skipping"); }));
    {
        std::lock_guard hold(lock);
        release = true;
    }
    released.notify_all();
    EXPECT_TRUE(eventually([&] { return !timed.isChunking(); }));
    stepped.advance(300s); // 1500 s: passes resume
    EXPECT_TRUE(eventually([&] { return console.linesStartingWith("ChunkScheduler: Failed to encode chunk").size() == 2; }));
    timed.stop();
}

// A stop that comes while a chunk is being written drops that chunk: nothing
// of it is stored, and its frames wait, images and rows untouched, for a later
// pass, which packs them.
TEST_F(ChunkSchedulerTest, AStoppedPassDropsTheChunkAtHandLeavingItsFramesForTheNextPass)
{
    const std::vector<std::int64_t> ids = insertFrames(250);
    int encodings = 0;
    manager.beforeEncoding = [&] {
        if (++encodings == 1)
            scheduler.stop();
    };

    scheduler.runChunkingPass();
    ASSERT_TRUE(eventually([&] { return !scheduler.isChunking(); }));

    EXPECT_EQ(encodings, 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM videoChunk"), 0);
    std::error_code error;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root.path() / "chunks", error))
        EXPECT_FALSE(entry.is_regular_file()) << entry.path();
    for (std::int64_t id : ids) {
        EXPECT_FALSE(packed(id)) << id;
        EXPECT_TRUE(frameStore.imageExists(imagePathOf(id))) << id;
    }

    manager.beforeEncoding = nullptr;
    scheduler.runChunkingPass();
    ASSERT_TRUE(eventually([&] { return !scheduler.isChunking(); }));
    for (std::int64_t id : ids)
        EXPECT_TRUE(packed(id)) << id;
}

TEST_F(ChunkSchedulerTest, UnreadableFramesStayAsTheyAreAndNeverHoldBackTheOthers)
{
    const std::vector<std::int64_t> ids = insertFrames(600);
    // Five damaged frames among the oldest 500, each in another run: two whose
    // sealed file was changed, one sealed with another key, one that is no JPEG
    // and one whose header claims 65500 x 65500 pixels.
    EncryptionKeyManager otherKeys(root.path() / "other");
    const std::map<int, Bytes> damaged = {
        {3, [&] { Bytes b = FileIO::readFile(frameStore.fullPath(imagePathOf(ids[3])).string() + ".enc", UINT64_MAX); b[40] ^= 1; return b; }()},
        {130, Bytes(200, 0x42)},
        {250, FileEncryptor(otherKeys).encrypt(*ImageIO::encodeJpeg(makeTestImage(64, 48), 80))},
        {370, encryptor.encrypt(bytesOf("not a picture"))},
        {499, encryptor.encrypt(jpegClaimingSize(65500, 65500))},
    };
    for (const auto &[index, bytes] : damaged)
        FileIO::writeFile(frameStore.fullPath(imagePathOf(ids[std::size_t(index)])).string() + ".enc", bytes);
    ConsoleCapture console;

    scheduler.performChunking();
    scheduler.performChunking();

    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto bad = damaged.find(int(i));
        if (bad == damaged.end()) {
            EXPECT_TRUE(packed(ids[i])) << i;
            EXPECT_FALSE(frameStore.imageExists(imagePathOf(ids[i]))) << i;
            continue;
        }
        // Never deleted, never changed: a wrong key may be why it cannot be read.
        EXPECT_FALSE(packed(ids[i])) << i;
        EXPECT_EQ(FileIO::readFile(frameStore.fullPath(imagePathOf(ids[i])).string() + ".enc", UINT64_MAX), bad->second) << i;
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM frame WHERE ocrStatus = 'done' AND id = " + std::to_string(ids[i])), 1);
        EXPECT_TRUE(console.contains("ChunkScheduler: Frame " + std::to_string(ids[i]) + " cannot be read, leaving it out"));
    }
    EXPECT_EQ(console.linesStartingWith("ChunkManager: Failed to load").size(), damaged.size());
    EXPECT_EQ(scalar("SELECT SUM(frameCount) FROM videoChunk"), 595);

    // A later pass finds nothing left to try.
    console.clear();
    scheduler.performChunking();
    EXPECT_TRUE(console.contains("ChunkScheduler: No frames to chunk"));
}

// A FIFO, a 3 GB sparse file, or a second name of a user's picture, planted
// where a frame's image belongs never holds the pass, takes its memory or is
// read: that frame is left out of its run, as it is, and the pass packs the
// rest and goes on.
TEST_F(ChunkSchedulerTest, AFifoAnOversizedFileOrASecondNameInPlaceOfAFrameImageIsLeftOutAndThePassGoesOn)
{
    enum class Planted { fifo, sparseFile, secondName };
    struct Case
    {
        std::string name;
        std::size_t planted;
        std::string suffix; // which of the frame's files the planted one takes the place of
        Planted what;
        std::string said;
    };
    const std::vector<Case> cases = {
        {"FIFO as the sealed image of the first frame", 0, ".enc", Planted::fifo, ": it is a FIFO, not a plain file"},
        {"FIFO as the plain image of a later frame", 5, "", Planted::fifo, ": it is a FIFO, not a plain file"},
        {"3 GB sparse file as a sealed image", 7, ".enc", Planted::sparseFile, ": it is larger than the "},
        {"second name of a user's picture as the plain image", 3, "", Planted::secondName,
         ": it has 2 names, not one"},
    };
    TemporaryDirectory outside;
    const std::filesystem::path usersPicture = outside.path() / "holiday.jpg";
    const Bytes usersBytes = *ImageIO::encodeJpeg(framePicture(64, 48, 77), 90);
    FileIO::writeFile(usersPicture, usersBytes, 0644);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(database.execute("DELETE FROM frame; DELETE FROM videoChunk"));
        // One run of 120 with the planted file in it, and a second run after it.
        const std::vector<std::int64_t> ids = insertFrames(ChunkScheduler::framesPerChunk + 3);
        const std::int64_t plantedId = ids[c.planted];
        const std::string plantedImage = imagePathOf(plantedId);
        const std::filesystem::path planted = frameStore.fullPath(plantedImage).string() + c.suffix;
        std::filesystem::remove(frameStore.fullPath(plantedImage).string() + ".enc");
        switch (c.what) {
        case Planted::fifo:
            ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
            break;
        case Planted::sparseFile: {
            const FileDescriptor sparse(::open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
            ASSERT_EQ(::ftruncate(sparse.get(), 3'000'000'000), 0);
            break;
        }
        case Planted::secondName:
            std::filesystem::create_hard_link(usersPicture, planted);
            break;
        }
        // A scheduler of this case's own: what an earlier one found unreadable is not known to it.
        ChunkScheduler pass(database, manager, frameStore, clock);
        ReadWatch usersReads(usersPicture);
        ConsoleCapture console;

        pass.performChunking();

        // Said once, in one line that names the planted file.
        const std::vector<std::string> said = console.linesStartingWith("Failed to read frame: ");
        ASSERT_EQ(said.size(), 1u);
        EXPECT_TRUE(said[0].starts_with("Failed to read frame: Could not read " + planted.string() + c.said)) << said[0];
        EXPECT_TRUE(console.contains("ChunkScheduler: Frame " + std::to_string(plantedId) +
                                     " cannot be read, leaving it out"));
        EXPECT_EQ(console.linesStartingWith("ChunkScheduler: Successfully created chunk ").size(), 2u);
        // The planted frame keeps its row and its place, as it was.
        EXPECT_FALSE(packed(plantedId));
        EXPECT_EQ(imagePathOf(plantedId), plantedImage);
        struct stat status{};
        ASSERT_EQ(::lstat(planted.c_str(), &status), 0);
        EXPECT_EQ(S_ISFIFO(status.st_mode), c.what == Planted::fifo);
        EXPECT_EQ(status.st_nlink, c.what == Planted::secondName ? 2u : 1u);
        // Every other frame is packed, in order, and decodes to its own picture.
        std::map<std::int64_t, int> nextIndex;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            if (i == c.planted)
                continue;
            SCOPED_TRACE(i);
            const std::optional<PackedFrame> frame = packed(ids[i]);
            ASSERT_TRUE(frame);
            EXPECT_EQ(frame->frameIndex, nextIndex[frame->chunkId]++);
            EXPECT_FALSE(frameStore.imageExists(imagePathOf(ids[i])));
            const std::optional<Database::ChunkInfo> chunk = database.getChunkInfo(frame->chunkId);
            ASSERT_TRUE(chunk);
            const std::shared_ptr<const Image> image = manager.extractFrame(chunk->chunkPath, frame->frameIndex);
            ASSERT_TRUE(image);
            EXPECT_LT(meanDifference(*image, framePicture(64, 48, int(i))), 6.0);
        }
        EXPECT_EQ(scalar("SELECT SUM(frameCount) FROM videoChunk"), std::int64_t(ids.size() - 1));

        // Later passes in this process leave it be.
        console.clear();
        pass.performChunking();
        EXPECT_TRUE(console.contains("ChunkScheduler: No frames to chunk"));
        // The user's picture was never opened, and keeps its bytes.
        EXPECT_EQ(usersReads.reads(), std::vector<std::string>{});
        EXPECT_EQ(FileIO::readFile(usersPicture, UINT64_MAX), usersBytes);
        std::filesystem::remove(planted);
    }
}

namespace {
// A frame store whose process is killed the moment it is asked to delete an image.
class KilledAtDeletion : public FrameStore
{
public:
    using FrameStore::FrameStore;
    bool deleteFrame(const std::string &) const override
    {
        ::raise(SIGKILL);
        return false;
    }
};
} // namespace

TEST_F(ChunkSchedulerTest, AKillBetweenCommitAndDeletionLeavesNoImageOfAPackedOrPurgedFrame)
{
    const std::vector<std::int64_t> ids = insertFrames(250);
    // A pass in a process of its own, killed after a chunk's commit, before any
    // of its frames' images is deleted.
    const auto passKilledAtDeletion = [this] {
        const pid_t child = ::fork();
        if (child == 0) {
            EncryptionKeyManager childKeys(root.path());
            FileEncryptor childEncryptor(childKeys);
            KilledAtDeletion childFrames(root.path() / "frames", childEncryptor);
            ChunkManager childManager(root.path() / "chunks", childFrames, childEncryptor);
            Database childDatabase(root.path() / "db.sqlite", childKeys);
            ManualClock childClock{startTime + 48h};
            ChunkScheduler(childDatabase, childManager, childFrames, childClock).performChunking();
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    };
    std::vector<std::string> images;
    for (std::int64_t id : ids)
        images.push_back(imagePathOf(id));
    const auto withImage = [&] {
        return std::count_if(images.begin(), images.end(),
                             [this](const std::string &image) { return frameStore.imageExists(image); });
    };

    ASSERT_TRUE(passKilledAtDeletion());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM frame WHERE chunkId IS NOT NULL"), 120);
    EXPECT_EQ(withImage(), 250) << "the packed frames' images outlived the kill";
    // The purge of a range in that chunk removes it whole, images of its frames included.
    const RecordingPurger::Removed removed = RecordingPurger::deleteScreenRecordings(
        startTime + 10s, startTime + 20s, database, frameStore, root.path() / "chunks");
    EXPECT_EQ(removed.frames, 120);
    EXPECT_EQ(withImage(), 130);

    ASSERT_TRUE(passKilledAtDeletion());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM frame WHERE chunkId IS NOT NULL"), 120);
    // The next pass removes the leftovers of the packed frames and packs the rest.
    scheduler.performChunking();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM frame WHERE chunkId IS NULL"), 0);
    EXPECT_EQ(withImage(), 0);
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root.path() / "frames"))
        EXPECT_FALSE(entry.is_regular_file()) << entry.path();
}
