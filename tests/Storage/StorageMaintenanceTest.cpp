#include "ChunkTestFixture.h"

#include "Storage/StorageMaintenance.h"

namespace {

using StorageMaintenanceTest = ChunkTestFixture;

} // namespace

// Delete All takes what Lumora's writers wrote and leaves, and counts, every
// other file in the media folders, a link and what it leads to included.
TEST_F(StorageMaintenanceTest, DeleteAllRemovesOnlyLumorasMediaAndSaysHowManyOtherFilesItLeft)
{
    const std::filesystem::path audio = root.path() / "audio/2025/03/07";
    const std::filesystem::path outside = root.path() / "outside";
    const std::vector<std::filesystem::path> users = {
        audio / "meeting-notes.txt",          audio / "imported-photos.zip",
        audio / "meeting-agenda.m4a.enc",     root.path() / "frames/2025/03/07/photo.jpg",
        root.path() / "frames/holiday.mp4",   root.path() / "chunks/2025/03/07/holiday.mp4",
        outside / "14-05-30-000.jpg",
    };
    for (const auto &path : users) {
        std::filesystem::create_directories(path.parent_path());
        FileIO::writeFile(path, bytesOf("the user's"));
    }
    const std::filesystem::path link = root.path() / "frames/2025/03/07/14-05-31-000.jpg.enc";
    std::filesystem::create_symlink(outside / "14-05-30-000.jpg", link);
    const std::optional<std::string> frame = frameStore.saveFrame(framePicture(64, 48, 0), startTime);
    const std::optional<std::string> chunk = chunkManager.encodeFramesToChunk(storeFrames(2, 64, 48), startTime);
    ASSERT_TRUE(frame && chunk);
    std::filesystem::path frameFile = frameStore.fullPath(*frame);
    frameFile += ".enc";
    const std::vector<std::filesystem::path> lumoras = {frameFile, root.path() / "chunks" / (*chunk + ".enc"),
                                                        audio / "meeting-14-05-30-2-mic.m4a.enc",
                                                        audio / "imported-14-05-30.mp3.enc"};
    for (const auto &path : lumoras)
        if (!FileIO::exists(path))
            FileIO::writeFile(path, bytesOf("sealed"));
    StorageMaintenance maintenance({root.path(), &database, &frameStore});
    LoggedLines log;

    const StorageMaintenance::DeletedAll deleted = maintenance.deleteAllDataNow();

    for (const auto &path : users)
        EXPECT_TRUE(FileIO::exists(path)) << path;
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    for (const auto &path : lumoras)
        EXPECT_FALSE(FileIO::exists(path)) << path;
    // The user's six files in the media folders, the link and the two frames the chunk was made from.
    EXPECT_EQ(deleted.filesLeft, 9);
    EXPECT_EQ(log.linesStartingWith("Storage: Delete All removed 4 media files and left 9 other files").size(), 1u)
        << ::testing::PrintToString(log.lines());
}
