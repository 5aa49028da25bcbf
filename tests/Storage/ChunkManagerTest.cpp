#include "ChunkTestFixture.h"

#include "Platform/Core/FileDescriptor.h"
#include "Platform/Media/VideoEncoder.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using ChunkManagerTest = ChunkTestFixture;

TEST_F(ChunkManagerTest, EachFrameComesBackAtItsSecond)
{
    ConsoleCapture console;
    const std::vector<ChunkManager::Frame> frames = storeFrames(120, 320, 180);

    const std::optional<std::string> path = chunkManager.encodeFramesToChunk(frames, startTime);

    ASSERT_EQ(path, "2025/03/07/14-05-30.mp4");
    EXPECT_TRUE(console.contains(
        "ChunkManager: Successfully created encrypted chunk with 120 frames at 2025/03/07/14-05-30.mp4"));
    const std::filesystem::path plain = root.path() / "chunks/2025/03/07/14-05-30.mp4";
    EXPECT_FALSE(std::filesystem::exists(plain));
    const Bytes sealed = FileIO::readFile(plain.string() + ".enc", UINT64_MAX);
    EXPECT_EQ(stringOf(Bytes(sealed.begin(), sealed.begin() + 4)), "LUMF");

    for (int i : {0, 1, 2, 29, 30, 31, 60, 118, 119}) {
        SCOPED_TRACE(i);
        const std::shared_ptr<const Image> image = chunkManager.extractFrame(*path, i);
        ASSERT_TRUE(image);
        ASSERT_EQ(image->width, 320);
        ASSERT_EQ(image->height, 180);
        EXPECT_LT(meanDifference(*image, *frameStore.loadImage(frames[i].imagePath)), 4.0);
        if (i > 0) {
            EXPECT_GT(meanDifference(*image, *frameStore.loadImage(frames[i - 1].imagePath)), 12.0);
        }
        if (i < 119) {
            EXPECT_GT(meanDifference(*image, *frameStore.loadImage(frames[i + 1].imagePath)), 12.0);
        }
    }
    EXPECT_FALSE(chunkManager.extractFrame(*path, 120));
    EXPECT_EQ(console.linesStartingWith("ChunkManager: Failed to extract frame 120 from 2025/03/07/14-05-30.mp4: ")
                  .size(),
              1u);
}

TEST_F(ChunkManagerTest, OddSizesBecomeEvenAndLaterFramesAreScaledIntoThem)
{
    const Image first = framePicture(161, 101, 0);
    const Image larger = framePicture(322, 202, 5);
    const std::vector<ChunkManager::Frame> frames = {{storeFrame(first, "a.jpg"), startTime},
                                                     {storeFrame(larger, "b.jpg"), startTime}};

    const std::optional<std::string> path = chunkManager.encodeFramesToChunk(frames, startTime);

    ASSERT_TRUE(path);
    for (int i : {0, 1}) {
        const std::shared_ptr<const Image> image = chunkManager.extractFrame(*path, i);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->width, 160);
        EXPECT_EQ(image->height, 100);
    }
    const Image expected = *ImageIO::scaled(*frameStore.loadImage("b.jpg"), 160, 100);
    EXPECT_LT(meanDifference(*chunkManager.extractFrame(*path, 1), expected), 5.0);
}

TEST_F(ChunkManagerTest, AFrameThatCannotBeLoadedAbortsTheChunkAndLeavesNoFile)
{
    struct Case
    {
        int missing;
        std::string message;
    };
    const std::vector<Case> cases = {
        {0, "ChunkManager: Failed to load first frame"},
        {2, "ChunkManager: Failed to load frame 2 \u2014 aborting chunk"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        ConsoleCapture console;
        std::vector<ChunkManager::Frame> frames = storeFrames(4, 64, 48);
        frameStore.deleteFrame(frames[c.missing].imagePath);

        EXPECT_FALSE(chunkManager.encodeFramesToChunk(frames, startTime));

        EXPECT_TRUE(console.contains(c.message));
        EXPECT_EQ(filesUnder(chunkManager.baseDirectory()), 0u);
    }
    EXPECT_FALSE(chunkManager.encodeFramesToChunk({}, startTime));
}

TEST_F(ChunkManagerTest, AChunkThatCannotBeSealedIsNotKeptInTheClear)
{
    // A key file of the wrong size: nothing can be sealed with it.
    TemporaryDirectory otherRoot;
    FileIO::writeFile(otherRoot.path() / ".encryption_key", bytesOf("short"), 0600);
    EncryptionKeyManager brokenKeys(otherRoot.path());
    FileEncryptor brokenEncryptor(brokenKeys);
    ChunkManager manager(root.path() / "chunks", frameStore, brokenEncryptor);
    ConsoleCapture console;

    EXPECT_FALSE(manager.encodeFramesToChunk(storeFrames(3, 64, 48), startTime));

    EXPECT_EQ(console.linesStartingWith("ChunkManager: Failed to encrypt chunk: ").size(), 1u);
    EXPECT_EQ(filesUnder(manager.baseDirectory()), 0u);
}

// Chunks that begin at one local time each get a name of their own, and a name
// that another writer takes between the look and the write is left to it.
TEST_F(ChunkManagerTest, AChunkTakesTheNextFreeNameAndNeverReplacesAnother)
{
    const auto framesFrom = [&](int first) {
        std::vector<ChunkManager::Frame> frames;
        for (int i = first; i < first + 3; ++i)
            frames.push_back({storeFrame(framePicture(64, 48, i), "2025/03/07/f" + std::to_string(i) + ".jpg"),
                              startTime + std::chrono::seconds(i)});
        return frames;
    };
    const std::filesystem::path day = chunkManager.baseDirectory() / "2025/03/07";
    const Bytes otherWriters = bytesOf("another writer's chunk");
    const ChunkManager::PathInUse takenWhileLooking = [&](const std::string &path) {
        if (path == "2025/03/07/14-05-30_2.mp4")
            FileIO::writeFile(day / "14-05-30_2.mp4.enc", otherWriters);
        return false;
    };

    const std::optional<std::string> first = chunkManager.encodeFramesToChunk(framesFrom(0), startTime);
    const std::optional<std::string> second = chunkManager.encodeFramesToChunk(framesFrom(10), startTime);
    const std::optional<std::string> third =
        chunkManager.encodeFramesToChunk(framesFrom(20), startTime, nullptr, nullptr, takenWhileLooking);

    EXPECT_EQ(first, "2025/03/07/14-05-30.mp4");
    EXPECT_EQ(second, "2025/03/07/14-05-30_1.mp4");
    EXPECT_EQ(third, "2025/03/07/14-05-30_3.mp4");
    EXPECT_EQ(FileIO::readFile(day / "14-05-30_2.mp4.enc", UINT64_MAX), otherWriters);
    EXPECT_EQ(filesUnder(chunkManager.baseDirectory()), 4u);
    for (const auto &[path, firstPicture] : {std::pair{first, 0}, {second, 10}, {third, 20}}) {
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(*path + " " + std::to_string(i));
            const std::shared_ptr<const Image> image = chunkManager.extractFrame(*path, i);
            ASSERT_TRUE(image);
            EXPECT_LT(meanDifference(*image, framePicture(64, 48, firstPicture + i)), 6.0);
        }
    }
}

TEST_F(ChunkManagerTest, ReadersFindSealedThenPlainChunksAndReportWhatFails)
{
    const std::vector<ChunkManager::Frame> frames = storeFrames(3, 64, 48);
    const std::string sealedPath = *chunkManager.encodeFramesToChunk(frames, startTime);

    // A plain chunk left by an older version is read directly.
    VideoEncoder encoder({64, 48});
    encoder.start();
    encoder.append(framePicture(64, 48, 7), 0);
    std::filesystem::create_directories(chunkManager.baseDirectory() / "2024/01/01");
    FileIO::writeFile(chunkManager.baseDirectory() / "2024/01/01/09-00-00.mp4", encoder.finish());
    const std::shared_ptr<const Image> plainFrame = chunkManager.extractFrame("2024/01/01/09-00-00.mp4", 0);
    ASSERT_TRUE(plainFrame);
    EXPECT_LT(meanDifference(*plainFrame, framePicture(64, 48, 7)), 4.0);

    ConsoleCapture console;
    EXPECT_FALSE(chunkManager.extractFrame("2024/01/02/10-00-00.mp4", 0));
    EXPECT_TRUE(console.contains("ChunkManager: Chunk file not found: 2024/01/02/10-00-00.mp4"));

    // A sealed chunk that the installation key cannot open: the plain file beside it is not tried.
    TemporaryDirectory otherRoot;
    EncryptionKeyManager otherKeys(otherRoot.path());
    FileEncryptor otherEncryptor(otherKeys);
    ChunkManager stranger(chunkManager.baseDirectory(), frameStore, otherEncryptor);
    FileIO::writeFile(chunkManager.baseDirectory() / sealedPath, FileIO::readFile(chunkManager.baseDirectory() /
                                                                                  "2024/01/01/09-00-00.mp4", UINT64_MAX));
    EXPECT_FALSE(stranger.extractFrame(sealedPath, 0));
    EXPECT_EQ(console.linesStartingWith("ChunkManager: Failed to decrypt chunk: ").size(), 1u);

    // A 3 GB sparse file in a sealed chunk's place is refused in one line, before it is read.
    const std::filesystem::path oversized = chunkManager.baseDirectory() / "2024/01/01/11-00-00.mp4.enc";
    {
        const FileDescriptor sparse(::open(oversized.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
        ASSERT_EQ(::ftruncate(sparse.get(), 3'000'000'000), 0);
    }
    EXPECT_FALSE(chunkManager.extractFrame("2024/01/01/11-00-00.mp4", 0));
    const std::vector<std::string> said = console.linesStartingWith("ChunkManager: Failed to read chunk: ");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_TRUE(said[0].starts_with("ChunkManager: Failed to read chunk: Could not read " + oversized.string() +
                                    ": it is larger than the "))
        << said[0];

    // A second name of a user's video in a chunk's place, plain or sealed, is
    // refused in one line and never opened.
    TemporaryDirectory outside;
    const std::filesystem::path usersVideo = outside.path() / "holiday.mp4";
    FileIO::writeFile(usersVideo,
                      FileIO::readFile(chunkManager.baseDirectory() / "2024/01/01/09-00-00.mp4", UINT64_MAX), 0644);
    ReadWatch usersReads(usersVideo);
    for (const std::string name : {"12-00-00.mp4", "13-00-00.mp4.enc"}) {
        SCOPED_TRACE(name);
        const std::filesystem::path planted = chunkManager.baseDirectory() / "2024/01/01" / name;
        std::filesystem::create_hard_link(usersVideo, planted);
        console.clear();
        EXPECT_FALSE(chunkManager.extractFrame("2024/01/01/" + name.substr(0, name.find(".mp4") + 4), 0));
        EXPECT_EQ(console.lines(), std::vector<std::string>{"ChunkManager: Failed to read chunk: Could not read " +
                                                            planted.string() + ": it has 2 names, not one"});
        std::filesystem::remove(planted);
    }
    EXPECT_EQ(usersReads.reads(), std::vector<std::string>{});
}

TEST_F(ChunkManagerTest, TheLastFiftyPicturesAreServedFromMemory)
{
    const std::vector<ChunkManager::Frame> frames = storeFrames(52, 64, 48);
    const std::string path = *chunkManager.encodeFramesToChunk(frames, startTime);
    std::vector<std::shared_ptr<const Image>> images;
    for (int i = 0; i <= 50; ++i)
        images.push_back(chunkManager.extractFrame(path, i));

    std::filesystem::remove(chunkManager.baseDirectory() / (path + ".enc"));
    ConsoleCapture console;

    // Frames 1 to 50 are still cached; frame 0 was the fifty-first and went first.
    EXPECT_EQ(chunkManager.extractFrame(path, 50), images[50]);
    EXPECT_EQ(chunkManager.extractFrame(path, 1), images[1]);
    EXPECT_TRUE(console.lines().empty());
    EXPECT_FALSE(chunkManager.extractFrame(path, 0));
    EXPECT_TRUE(console.contains("ChunkManager: Chunk file not found: " + path));
}

TEST_F(ChunkManagerTest, ConcurrentReadsOfOneChunkDoNotCollideAndWriteNoFiles)
{
    TemporaryDirectory runtime;
    const ScopedEnvironment environment("XDG_RUNTIME_DIR", runtime.path());
    const std::vector<ChunkManager::Frame> frames = storeFrames(40, 96, 64);
    const std::string path = *chunkManager.encodeFramesToChunk(frames, startTime);

    std::atomic<int> correct = 0;
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t)
        readers.emplace_back([&, t] {
            for (int i = t; i < 40; i += 8) {
                const std::shared_ptr<const Image> image = chunkManager.extractFrame(path, i);
                if (image && meanDifference(*image, *frameStore.loadImage(frames[i].imagePath)) < 4.0)
                    ++correct;
            }
        });
    for (std::thread &reader : readers)
        reader.join();

    EXPECT_EQ(correct, 40);
    EXPECT_EQ(filesUnder(runtime.path()), 0u);
    EXPECT_EQ(filesUnder(chunkManager.baseDirectory()), 1u);
}
