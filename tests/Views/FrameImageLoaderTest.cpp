#include "FramePreviewTestFixture.h"

#include <algorithm>
#include <sys/stat.h>
#include <thread>

namespace {

using FrameImageLoaderTest = StoredFramesFixture;

// A FIFO in place of a chunk fails that chunk's frames at once and holds none of
// the loader's threads: frames of another chunk, asked for after more loads of
// the planted one than the loader has threads, still load.
TEST_F(FrameImageLoaderTest, AFifoInPlaceOfAChunkFailsItsFramesAndOthersStillLoad)
{
    const std::int64_t sound = makeChunk(3, "s");
    const std::int64_t planted = makeChunk(3, "p", 60);
    const std::filesystem::path fifo =
        chunkManager.baseDirectory() / (database.getChunkInfo(planted).value().chunkPath + ".enc");
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    struct Load
    {
        std::int64_t chunkId;
        int frameIndex;
        bool isDone = false;
        FrameImageLoader::Picture picture;
    };
    std::vector<Load> loads;
    const int threads = std::max(1, int(std::thread::hardware_concurrency()));
    for (int i = 0; i < 2 * threads; ++i)
        loads.push_back({planted, i % 3});
    for (int i = 0; i < 3; ++i)
        loads.push_back({sound, i});
    ConsoleCapture console;
    QObject receiver;
    for (Load &load : loads) {
        const std::int64_t id = insertFrame("packed.jpg", 0, load.chunkId, load.frameIndex);
        loader.loadAsync<FrameImageLoader::Picture>(
            &receiver, {id, "packed.jpg", load.chunkId, load.frameIndex},
            [](FrameImageLoader::Picture picture) { return picture; },
            [&load](FrameImageLoader::Picture picture) {
                load.picture = std::move(picture);
                load.isDone = true;
            });
    }

    const auto allDone = [&] {
        return std::all_of(loads.begin(), loads.end(), [](const Load &load) { return load.isDone; });
    };
    ASSERT_TRUE(waitFor(allDone));
    for (const Load &load : loads) {
        SCOPED_TRACE(std::to_string(load.chunkId) + "/" + std::to_string(load.frameIndex));
        if (load.chunkId == planted) {
            EXPECT_FALSE(load.picture);
            continue;
        }
        ASSERT_TRUE(load.picture);
        EXPECT_LT(meanDifference(*load.picture, picture(320, 160, std::uint8_t(40 * load.frameIndex + 20))), 8.0);
    }
    const std::string refusal =
        "ChunkManager: Failed to read chunk: Could not read " + fifo.string() + ": it is a FIFO, not a plain file";
    EXPECT_EQ(console.linesStartingWith("ChunkManager: Failed to read chunk: "),
              std::vector<std::string>(std::size_t(2 * threads), refusal));
}

} // namespace
