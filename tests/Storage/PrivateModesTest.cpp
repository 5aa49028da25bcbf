#include "Platform/Core/FileIO.h"
#include "Security/EncryptionKeyManager.h"
#include "Security/FileEncryptor.h"
#include "Storage/ChunkManager.h"
#include "Storage/Database.h"
#include "Storage/FrameStore.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

TEST(PrivateModes, EverythingTheStoreCreatesIsPrivateUnderTheUsualUmask)
{
    const mode_t previous = ::umask(022);
    TemporaryDirectory dir;
    const std::filesystem::path root = dir.path() / "root";
    ASSERT_TRUE(FileIO::createPrivateDirectories(root));
    {
        EncryptionKeyManager keys(root);
        FileEncryptor encryptor(keys);
        FrameStore frames(root / "frames", encryptor);
        ChunkManager chunks(root / "chunks", frames, encryptor);
        Database database(root / "db.sqlite", keys);
        ASSERT_TRUE(database.isOpen());
        const auto now = std::chrono::system_clock::now();
        const std::optional<std::string> frame = frames.saveFrame(makeTestImage(80, 60), now);
        ASSERT_TRUE(frame);
        ASSERT_GT(database.insertFrame(now, 1, *frame, 64, 48), 0);
        ASSERT_TRUE(chunks.encodeFramesToChunk({{*frame, now}}, now));
        FileIO::writeFileDurably(root / "audio-free.bin", Bytes{1});
        FileIO::writeFile(root / "plain.bin", Bytes{1});

        // Checked while the store is open, so that its side files are there too.
        int checked = 0;
        for (const auto &entry : std::filesystem::recursive_directory_iterator(root)) {
            struct stat info;
            ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, S_ISDIR(info.st_mode) ? 0700u : 0600u) << entry.path();
            ++checked;
        }
        EXPECT_TRUE(FileIO::exists(root / "db.sqlite-wal"));
        EXPECT_GE(checked, 10);
    }
    ::umask(previous);
}
