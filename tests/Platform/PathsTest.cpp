#include "Platform/Core/FileIO.h"
#include "Platform/Core/Paths.h"
#include "Support/TestSupport.h"
#include "Support/UnreadableFolder.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cstdlib>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// A path is resolved as far as it exists, links and ".." included; what does
// not exist yet follows as written. A part that cannot be looked at is said
// as such, never taken for a part that is not there.
TEST(PathsTest, AResolvedPathFollowsLinksAndSaysAFailedLook)
{
    TemporaryDirectory home;
    const fs::path root = fs::canonical(home.path());
    fs::create_directories(root / "real" / "inner");
    fs::create_symlink(root / "real", root / "linked");
    fs::create_symlink(root / "loop-b", root / "loop-a");
    fs::create_symlink(root / "loop-a", root / "loop-b");

    EXPECT_EQ(Paths::resolvedPath(root / "linked" / "inner"), root / "real" / "inner");
    EXPECT_EQ(Paths::resolvedPath(root / "linked" / "new" / "deeper"), root / "real" / "new" / "deeper");
    EXPECT_EQ(Paths::resolvedPath(root / "missing" / ".." / "new"), root / "new");

    const auto failedLook = [](const fs::path &path) -> int {
        try {
            Paths::resolvedPath(path);
        } catch (const FileError &error) {
            return error.errorNumber();
        }
        return 0;
    };
    EXPECT_EQ(failedLook(root / "loop-a" / "data"), ELOOP);
    const UnreadableFolder closed(root / "real");
    if (closed.isHeld()) {
        EXPECT_EQ(failedLook(root / "linked" / "inner" / "data"), EACCES);
    }
}

TEST(PathsTest, StaleCleanupRemovesOnlyEarlierDecryptedCopies)
{
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    const ScopedEnvironment environment("XDG_RUNTIME_DIR", runtime.path().toStdString());

    const std::filesystem::path copy = Paths::writePrivateTemporaryFile(Bytes{1, 2, 3}, "m4a");
    const std::filesystem::path fresh = Paths::writePrivateTemporaryFile(Bytes{4}, "mp4");
    const auto launchedAt = std::chrono::system_clock::now();
    // The earlier copy was written an hour before the launch, the fresh one after it.
    std::filesystem::last_write_time(copy, std::chrono::file_clock::now() - std::chrono::hours(1));
    std::filesystem::last_write_time(fresh, std::chrono::file_clock::now() + std::chrono::minutes(1));
    const std::filesystem::path folder = Paths::privateTemporaryDirectory();
    const std::filesystem::path socket = folder / "instance-0123456789abcdef.socket";
    const std::filesystem::path other = folder / "notes.txt";
    std::ofstream(socket) << "x";
    std::ofstream(other) << "x";

    Paths::removeStalePrivateTemporaryFiles(launchedAt);

    EXPECT_FALSE(std::filesystem::exists(copy));
    EXPECT_TRUE(std::filesystem::exists(fresh)); // a running copy's
    EXPECT_TRUE(std::filesystem::exists(socket));
    EXPECT_TRUE(std::filesystem::exists(other));
}

} // namespace
