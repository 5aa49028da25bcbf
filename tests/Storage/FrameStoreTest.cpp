#include "Platform/Core/FileIO.h"
#include "Security/EncryptionKeyManager.h"
#include "Security/FileEncryptor.h"
#include "Storage/FrameStore.h"
#include "Support/DescriptorsTaken.h"
#include "Support/TestSupport.h"
#include "Support/UnreadableFolder.h"

#include <ctime>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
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

// A look or a read that fails otherwise than with "nothing is there" (no
// descriptor left for the data root, a day folder that cannot be opened) says
// so with a cause that may pass, for a frame whose image is there and for one
// whose image is gone alike; once it can look, each gets its own answer.
TEST_F(FrameStoreTest, ALookThatFailsIsNeitherThereNorGone)
{
    using Answer = FrameStore::ImageLook::Answer;
    using Outcome = FrameStore::ImageRead::Outcome;
    const std::string stored = *store.saveFrame(makeTestImage(100, 100), fixedTime());
    const std::string gone = "2025/03/07/09-05-04-000.jpg";
    const std::filesystem::path day = root.path() / "frames/2025/03/07";
    const struct
    {
        const char *name;
        std::function<std::shared_ptr<void>()> hold;
    } faults[] = {
        {"no descriptor left",
         [] {
             auto taken = std::make_shared<DescriptorsTaken>();
             EXPECT_TRUE(taken->lowered());
             return taken;
         }},
        {"day folder cannot be opened",
         [&] {
             auto unreadable = std::make_shared<UnreadableFolder>(day);
             EXPECT_TRUE(unreadable->isHeld()) << unreadable->why();
             return unreadable;
         }},
    };
    for (const auto &fault : faults) {
        SCOPED_TRACE(fault.name);
        std::vector<FrameStore::ImageLook> looks;
        std::vector<FrameStore::ImageRead> reads;
        bool threw = false;
        {
            const std::shared_ptr<void> held = fault.hold();
            for (const std::string &frame : {stored, gone}) {
                looks.push_back(store.lookAtImage(frame));
                reads.push_back(store.readImage(frame));
            }
            try {
                store.imageExists(gone);
            } catch (const ConfinedFileError &) {
                threw = true;
            }
        }
        EXPECT_TRUE(threw) << "imageExists() answered for a look that failed";
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(looks[i].answer, Answer::couldNotLook) << i;
            EXPECT_EQ(looks[i].cause, FailureCause::system) << i;
            EXPECT_NE(looks[i].failure.find("Could not look at " + root.path().string()), std::string::npos)
                << looks[i].failure;
            EXPECT_EQ(reads[i].outcome, Outcome::unreadable) << i;
            EXPECT_EQ(reads[i].cause, FailureCause::system) << i;
            EXPECT_FALSE(reads[i].image) << i;
        }
    }

    EXPECT_EQ(store.lookAtImage(stored).answer, Answer::there);
    EXPECT_EQ(store.readImage(stored).outcome, Outcome::loaded);
    EXPECT_EQ(store.lookAtImage(gone).answer, Answer::nothingThere);
    EXPECT_EQ(store.readImage(gone).outcome, Outcome::gone);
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
