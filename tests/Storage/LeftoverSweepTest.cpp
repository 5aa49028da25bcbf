#include "ChunkTestFixture.h"

#include "Storage/LeftoverSweep.h"

#include <sys/stat.h>
#include <sys/time.h>

using namespace std::chrono_literals;

namespace {

class LeftoverSweepTest : public ChunkTestFixture
{
protected:
    // A file with some bytes, last written at `when`.
    static void plant(const std::filesystem::path &path, std::chrono::system_clock::time_point when)
    {
        std::filesystem::create_directories(path.parent_path());
        FileIO::writeFile(path, Bytes{1, 2, 3});
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch());
        const timeval times[2] = {{seconds.count(), 0}, {seconds.count(), 0}};
        ::utimes(path.c_str(), times);
    }

    std::filesystem::path sealedFrame(const std::string &relativePath)
    {
        std::filesystem::path path = frameStore.fullPath(relativePath);
        path += ".enc";
        return path;
    }

    const std::chrono::system_clock::time_point launchedAt = std::chrono::system_clock::now();
    const std::chrono::system_clock::time_point before = launchedAt - 1h;
    const std::chrono::system_clock::time_point after = launchedAt + 1s;
};

} // namespace

TEST_F(LeftoverSweepTest, LaunchRemovesWhatEarlierProcessesLeftAndKeepsEverythingElse)
{
    // What a kill during writes leaves, in every folder that is written.
    const std::vector<std::filesystem::path> temporary = {
        root.path() / ".encryption_key.tmp-0123456789ab",
        root.path() / "frames/2025/03/07/14-05-30-000.jpg.enc.tmp-a1b2c3d4e5f6",
        root.path() / "chunks/2025/03/07/14-05-30.mp4.enc.tmp-00ff00ff00ff",
        root.path() / "audio/2025-03-07/meeting-mic.m4a.enc.tmp-abcdefabcdef",
    };
    for (const auto &path : temporary)
        plant(path, before);
    // A sealed frame whose row was never inserted, one whose row names it, and the
    // image of a frame already packed into a chunk.
    const std::string unnamed = "2025/03/07/14-06-00-000.jpg";
    plant(sealedFrame(unnamed), before);
    const std::int64_t named = insertFrame(startTime, 64, 48);
    const std::int64_t packedFrame = insertFrame(startTime + 5s, 64, 48);
    const std::int64_t chunk = database.insertVideoChunk(startTime, startTime, "2025/03/07/14-05-35.mp4", 1);
    ASSERT_EQ(database.assignFrameToChunk(packedFrame, chunk, 0), 1);
    const auto imageOf = [this](std::int64_t id) {
        Statement query(database, "SELECT imagePath FROM frame WHERE id = ?");
        query.bind(1, id);
        return query.next() ? query.columnText(0) : std::string();
    };
    // What this process is writing right now, and files that are not leftovers.
    const std::filesystem::path fresh = root.path() / "frames/2025/03/07/14-07-00-000.jpg.enc.tmp-0a0b0c0d0e0f";
    const std::string freshUnnamed = "2025/03/07/14-07-05-000.jpg";
    plant(fresh, after);
    plant(sealedFrame(freshUnnamed), after);
    const std::vector<std::filesystem::path> kept = {
        root.path() / "chunks/2025/03/07/14-05-30.mp4.enc",
        root.path() / "frames/2025/03/07/notes.tmp-xyz",
        root.path() / "frames/2025/03/07/14-08-00-000.jpg.enc.tmp-12345",
    };
    for (const auto &path : kept)
        plant(path, before);
    ConsoleCapture console;

    const LeftoverSweep::Counts counts = LeftoverSweep::sweepAtLaunch(root.path(), database, frameStore, launchedAt);

    EXPECT_EQ(counts.temporaryFiles, 4);
    EXPECT_EQ(counts.unnamedFrames, 1);
    EXPECT_EQ(counts.packedFrameImages, 1);
    for (const auto &path : temporary)
        EXPECT_FALSE(FileIO::exists(path)) << path;
    EXPECT_FALSE(frameStore.imageExists(unnamed));
    EXPECT_FALSE(frameStore.imageExists(imageOf(packedFrame)));
    EXPECT_TRUE(frameStore.imageExists(imageOf(named)));
    EXPECT_TRUE(FileIO::exists(fresh));
    EXPECT_TRUE(frameStore.imageExists(freshUnnamed));
    for (const auto &path : kept)
        EXPECT_TRUE(FileIO::exists(path)) << path;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM frame"), 2);
}

TEST_F(LeftoverSweepTest, FrameFilesAreKeptWhileTheStoreCannotAnswer)
{
    const std::string unnamed = "2025/03/07/14-06-00-000.jpg";
    plant(sealedFrame(unnamed), before);
    plant(root.path() / "audio/2025/03/07/meeting-14-00-00-mic.m4a", before);
    EncryptionKeyManager otherKeys(root.path() / "other");
    std::filesystem::create_directories(root.path() / "other");
    FileIO::writeFile(root.path() / "other/.encryption_key", Bytes(32, 7));
    Database locked(root.path() / "db.sqlite", otherKeys);
    ASSERT_FALSE(locked.isOpen());

    const LeftoverSweep::Counts counts = LeftoverSweep::sweepAtLaunch(root.path(), locked, frameStore, launchedAt);

    EXPECT_EQ(counts.unnamedFrames, 0);
    EXPECT_TRUE(frameStore.imageExists(unnamed));
    EXPECT_EQ(counts.unownedAudio, 0);
    EXPECT_TRUE(FileIO::exists(root.path() / "audio/2025/03/07/meeting-14-00-00-mic.m4a"));
}

// Plain audio that no recording names (an import or a start killed midway) goes;
// the tracks of recordings, sealed files, newer files and other files stay, also
// when the rows name them under a data root that has moved since.
TEST_F(LeftoverSweepTest, PlainAudioWithoutARecordingGoesAndRecordingsKeepTheirTracks)
{
    const std::filesystem::path day = root.path() / "audio/2025/03/07";
    const std::filesystem::path unowned[] = {day / "imported-14-05-09.wav", day / "meeting-14-00-00-mic.m4a",
                                              day / "meeting-14-00-00-system.m4a"};
    const std::filesystem::path owned[] = {day / "meeting-15-00-00-mic.m4a", day / "meeting-15-00-00-system.m4a",
                                            day / "imported-16-00-00.mp3"};
    const std::filesystem::path others[] = {day / "imported-14-05-09.wav.enc", day / "notes.txt"};
    for (const auto &path : unowned)
        plant(path, before);
    for (const auto &path : owned)
        plant(path, before);
    for (const auto &path : others)
        plant(path, before);
    const std::filesystem::path fresh = day / "meeting-17-00-00-mic.m4a";
    plant(fresh, after);
    for (const char *name : {"meeting-15-00-00-mic.m4a", "imported-16-00-00.mp3"}) {
        AudioSegmentRecord row;
        row.startTime = "2025-03-07T15:00:00Z";
        row.audioPath = std::string("/moved/data/audio/2025/03/07/") + name;
        row.source = "meeting:both:speakers";
        ASSERT_GT(database.insertAudioSegment(row), 0);
    }

    const LeftoverSweep::Counts counts = LeftoverSweep::sweepAtLaunch(root.path(), database, frameStore, launchedAt);

    EXPECT_EQ(counts.unownedAudio, 3);
    for (const auto &path : unowned)
        EXPECT_FALSE(FileIO::exists(path)) << path;
    for (const auto &path : owned)
        EXPECT_TRUE(FileIO::exists(path)) << path;
    for (const auto &path : others)
        EXPECT_TRUE(FileIO::exists(path)) << path;
    EXPECT_TRUE(FileIO::exists(fresh));
}
