#include "Platform/Core/FileIO.h"
#include "Security/EncryptionKeyManager.h"
#include "Security/FileEncryptor.h"
#include "Storage/FrameStore.h"
#include "Support/TestSupport.h"

#include <ctime>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

class FrameStoreTest : public ::testing::Test
{
protected:
    TemporaryDirectory root;
    EncryptionKeyManager keys{root.path()};
    FileEncryptor encryptor{keys};
    FrameStore store{root.path() / "frames", encryptor};
    ScopedEnvironment timeZone{"TZ", "America/New_York"};

    // 09:05:03.042 local time on 7 March 2025.
    static std::chrono::system_clock::time_point fixedTime()
    {
        std::tm local{};
        local.tm_year = 125;
        local.tm_mon = 2;
        local.tm_mday = 7;
        local.tm_hour = 9;
        local.tm_min = 5;
        local.tm_sec = 3;
        local.tm_isdst = -1;
        return std::chrono::system_clock::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(42);
    }
};

} // namespace

TEST_F(FrameStoreTest, SavesASealedScaledJpegAtItsDatedPath)
{
    const Image frame = makeTestImage(1001, 501);
    const auto relative = store.saveFrame(frame, fixedTime());
    ASSERT_TRUE(relative);
    EXPECT_EQ(*relative, "2025/03/07/09-05-03-042.jpg");
    const auto sealed = root.path() / "frames/2025/03/07/09-05-03-042.jpg.enc";
    ASSERT_TRUE(FileIO::exists(sealed));
    EXPECT_FALSE(FileIO::exists(store.fullPath(*relative)));
    const Bytes bytes = FileIO::readFile(sealed, UINT64_MAX);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "LUMF");
    EXPECT_TRUE(store.imageExists(*relative));

    const auto loaded = store.loadImage(*relative);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->width, 800);
    EXPECT_EQ(loaded->height, 400);
    const auto expected = ImageIO::scaled(frame, 800, 400);
    EXPECT_LT(meanDifference(*loaded, *expected), 6.0);

    EXPECT_TRUE(store.deleteFrame(*relative));
    EXPECT_FALSE(store.imageExists(*relative));
    ConsoleCapture console;
    EXPECT_FALSE(store.deleteFrame(*relative));
    EXPECT_TRUE(console.lines().empty());
}

TEST_F(FrameStoreTest, TooSmallFramesAreNotStored)
{
    ConsoleCapture console;
    EXPECT_FALSE(store.saveFrame(Image::filled(1, 1), fixedTime()));
    EXPECT_EQ(console.lines(), (std::vector<std::string>{"Failed to downsample image"}));
    EXPECT_FALSE(FileIO::exists(root.path() / "frames/2025/03/07/09-05-03-042.jpg.enc"));
}

TEST_F(FrameStoreTest, PlainFramesAreReadButADamagedSealedOneIsNotReplaced)
{
    const auto jpeg = ImageIO::encodeJpeg(makeTestImage(64, 32), 85);
    std::filesystem::create_directories(root.path() / "frames/2024/01/01");
    FileIO::writeFile(store.fullPath("2024/01/01/plain.jpg"), *jpeg);
    const auto plain = store.loadImage("2024/01/01/plain.jpg");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->width, 64);

    auto sealed = store.fullPath("2024/01/01/plain.jpg");
    sealed += ".enc";
    FileIO::writeFile(sealed, Bytes(100, 7));
    ConsoleCapture console;
    EXPECT_FALSE(store.loadImage("2024/01/01/plain.jpg"));
    EXPECT_EQ(console.lines(),
              (std::vector<std::string>{"Failed to decrypt frame: File is not an encrypted Lumora file"}));
    EXPECT_FALSE(store.loadImage("2024/01/01/missing.jpg"));
}

TEST_F(FrameStoreTest, UnwritableFolderIsReportedAndNothingIsStored)
{
    FileIO::writeFile(root.path() / "blocker", bytesOf("x"));
    FrameStore blocked(root.path() / "blocker" / "frames", encryptor);
    keys.getKey();
    ConsoleCapture console;
    EXPECT_FALSE(blocked.saveFrame(makeTestImage(100, 100), fixedTime()));
    ASSERT_EQ(console.lines().size(), 1u);
    EXPECT_EQ(console.lines()[0].rfind("Failed to save frame: ", 0), 0u);
}

// A link where a folder of the frames should be (the day's, or one above it)
// leads outside the data root: the save fails in one line, and the folder it
// leads to keeps its mode and gets no file.
TEST_F(FrameStoreTest, ALinkInPlaceOfAFramesFolderFailsTheSaveAndLeavesItsTargetAlone)
{
    TemporaryDirectory outside;
    keys.getKey();
    for (const char *linked : {"frames/2025/03/07", "frames/2025"}) {
        SCOPED_TRACE(linked);
        std::filesystem::remove_all(root.path() / "frames");
        std::filesystem::create_directories((root.path() / linked).parent_path());
        std::filesystem::create_directory_symlink(outside.path(), root.path() / linked);
        ASSERT_EQ(::chmod(outside.path().c_str(), 0755), 0);

        ConsoleCapture console;
        EXPECT_FALSE(store.saveFrame(makeTestImage(100, 100), fixedTime()));
        EXPECT_EQ(console.lines(), (std::vector<std::string>{"Failed to save frame: " + (root.path() / linked).string() +
                                                             " is a link, not a folder"}));
        struct stat status{};
        ASSERT_EQ(::stat(outside.path().c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0755u);
        EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
    }
}
