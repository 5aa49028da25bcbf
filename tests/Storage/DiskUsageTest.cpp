// The Storage page's figure: every file of the data root, Lumora's and the
// user's, counted however deep it lies and however few files the process may
// still open.
#include "Platform/Core/FileIO.h"
#include "Storage/StorageMaintenance.h"
#include "Support/PlantedTree.h"
#include "Support/TestSupport.h"
#include "Support/UnreadableFolder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;

} // namespace

// Trees far deeper than the descriptors the process may hold, planted in a
// media folder and beside Lumora's files, are counted whole, in a process
// that may open only a few more files and in one that may open many.
TEST(DiskUsage, TreesDeeperThanTheDescriptorsAllowAreCountedWhole)
{
    TemporaryDirectory home;
    const fs::path root = home.path() / "data";
    fs::create_directories(root / "frames/2026/12/16");
    fs::create_directories(root / "audio/2026/12/16");
    fs::create_directories(root / "audio/notes");
    FileIO::writeFile(root / "db.sqlite", Bytes(1000, 1));
    FileIO::writeFile(root / "frames/2026/12/16/10-00-00-000.jpg.enc", Bytes(5000, 2));
    FileIO::writeFile(root / "audio/2026/12/16/meeting-10-00-00-mic.m4a.enc", Bytes(700, 3));
    constexpr int depth = 500;
    const PlantedTree inFrames(root / "frames", "deep", depth, {"a.bin"}, 10);
    const PlantedTree inNotes(root / "audio/notes", "x", depth, {"b.bin", "c.bin"}, 7);
    const std::int64_t expected = 1000 + 5000 + 700 + depth * 10 + depth * 2 * 7;

    EXPECT_EQ(StorageMaintenance::diskUsage(root).bytes, expected);
    constexpr int fewDescriptors = 64;
    const int status = PlantedTree::runInChild(
        [&] {
            const std::int64_t counted = StorageMaintenance::diskUsage(root).bytes;
            if (counted != expected)
                std::fprintf(stderr, "counted %lld bytes\n", static_cast<long long>(counted));
            return counted == expected ? 0 : 1;
        },
        fewDescriptors);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_TRUE(inFrames.isWhole() && inNotes.isWhole());
}

// A folder that cannot be read leaves the figure partial, and says so; what
// else the tree holds is counted.
TEST(DiskUsage, AFolderThatCannotBeReadLeavesTheFigurePartial)
{
    TemporaryDirectory home;
    const fs::path root = home.path() / "data";
    fs::create_directories(root / "audio/2026/12/16");
    FileIO::writeFile(root / "db.sqlite", Bytes(1000, 1));
    FileIO::writeFile(root / "audio/2026/12/16/meeting-10-00-00-mic.m4a.enc", Bytes(30000, 3));
    const FileTree::Total whole = StorageMaintenance::diskUsage(root);
    EXPECT_EQ(whole.bytes, 31000);
    EXPECT_FALSE(whole.isPartial());

    UnreadableFolder unreadable(root / "audio/2026/12/16");
    if (!unreadable.isHeld())
        GTEST_SKIP() << unreadable.why();
    const FileTree::Total partial = StorageMaintenance::diskUsage(root);
    EXPECT_EQ(partial.bytes, 1000);
    EXPECT_TRUE(partial.isPartial());
}
