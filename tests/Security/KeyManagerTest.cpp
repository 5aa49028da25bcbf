#include "Platform/Core/FileIO.h"
#include "Security/AppPaths.h"
#include "Security/EncryptionKeyManager.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace {
mode_t modeOf(const std::filesystem::path &path)
{
    struct stat info;
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 0777;
}
} // namespace

// The data root is resolved and created once per process, so this is the one
// case that resolves it.
TEST(AppPaths, EnvironmentOverrideIsCreatedPrivateWhateverTheUmaskAndEmptyMeansUnset)
{
    TemporaryDirectory dir;
    ScopedEnvironment environment("XDG_DATA_HOME", dir.path());
    environment.set("LUMORA_DATA_DIR", "");
    EXPECT_EQ(AppPaths::resolveDataRoot(), dir.path() / "com.lumora.Lumora");

    const std::filesystem::path root = dir.path() / "share" / "root";
    environment.set("LUMORA_DATA_DIR", root);
    const mode_t previous = ::umask(022);
    const std::filesystem::path resolved = AppPaths::dataRoot();
    ::umask(previous);
    ASSERT_EQ(resolved, root);
    EXPECT_TRUE(std::filesystem::is_directory(root));
    EXPECT_EQ(modeOf(root), 0700u);
    EXPECT_EQ(modeOf(dir.path() / "share"), 0700u);

    environment.set("LUMORA_DATA_DIR", "/elsewhere");
    EXPECT_EQ(AppPaths::dataRoot(), root) << "resolved once per process";
}

TEST(EncryptionKeyManager, NewInstallationGetsPrivate32ByteKeyFile)
{
    TemporaryDirectory root;
    ConsoleCapture console;
    EncryptionKeyManager keys(root.path());
    const auto key = keys.getKey();
    ASSERT_TRUE(key);
    const Bytes stored = FileIO::readFile(root.path() / ".encryption_key", UINT64_MAX);
    EXPECT_EQ(Bytes(key->begin(), key->end()), stored);
    EXPECT_EQ(modeOf(root.path() / ".encryption_key"), 0600u);
    EXPECT_EQ(console.lines(), (std::vector<std::string>{"EncryptionKeyManager: Saved encryption key to file",
                                                         "EncryptionKeyManager: Generated new encryption key"}));
    // Nothing but the key file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root.path()), {}), 1);

    // The cached key survives the file's removal; a new manager reads the same key.
    std::filesystem::remove(root.path() / ".encryption_key");
    EXPECT_EQ(keys.getKey(), key);
}

TEST(EncryptionKeyManager, ExistingKeyIsReadBackByAnotherManager)
{
    TemporaryDirectory root;
    const auto first = EncryptionKeyManager(root.path()).getKey();
    ConsoleCapture console;
    EXPECT_EQ(EncryptionKeyManager(root.path()).getKey(), first);
    EXPECT_TRUE(console.lines().empty());
}

TEST(EncryptionKeyManager, ConcurrentFirstUseMakesOneKey)
{
    TemporaryDirectory root;
    EncryptionKeyManager keys(root.path());
    std::vector<std::optional<Crypto::Key>> results(8);
    std::vector<std::thread> threads;
    for (auto &result : results)
        threads.emplace_back([&keys, &result] { result = keys.getKey(); });
    for (auto &thread : threads)
        thread.join();
    for (const auto &result : results)
        EXPECT_EQ(result, results.front());
    EXPECT_EQ(FileIO::readFile(root.path() / ".encryption_key", UINT64_MAX), Bytes(results[0]->begin(), results[0]->end()));
}

TEST(EncryptionKeyManager, WrongSizedKeyFileIsReportedAndNeverReplaced)
{
    for (const std::size_t size : {0u, 31u, 33u}) {
        TemporaryDirectory root;
        const Bytes original(size, 0x5a);
        FileIO::writeFile(root.path() / ".encryption_key", original, 0600);
        ConsoleCapture console;
        EXPECT_FALSE(EncryptionKeyManager(root.path()).getKey());
        EXPECT_EQ(console.lines(), (std::vector<std::string>{"EncryptionKeyManager: Invalid key size: " +
                                                             std::to_string(size) + " bytes"}));
        EXPECT_EQ(FileIO::readFile(root.path() / ".encryption_key", UINT64_MAX), original);
    }
}

// Neither a FIFO in the key file's place nor one in the database's holds the
// first use of the key.
TEST(EncryptionKeyManager, AFifoInPlaceOfTheKeyOrTheDatabaseIsNeverWaitedOn)
{
    TemporaryDirectory keyRoot;
    const std::filesystem::path key = keyRoot.path() / ".encryption_key";
    ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0);
    ConsoleCapture console;
    EXPECT_FALSE(EncryptionKeyManager(keyRoot.path()).getKey());
    EXPECT_EQ(console.lines(), (std::vector<std::string>{"EncryptionKeyManager: Failed to load key: Could not read " +
                                                         key.string() + ": it is a FIFO, not a plain file"}));

    // A database that cannot be read says nothing of encryption: a first key is made.
    TemporaryDirectory databaseRoot;
    ASSERT_EQ(::mkfifo((databaseRoot.path() / "db.sqlite").c_str(), 0600), 0);
    EXPECT_TRUE(EncryptionKeyManager(databaseRoot.path()).getKey());
}

TEST(EncryptionKeyManager, UnsavableKeyIsNotUsed)
{
    TemporaryDirectory dir;
    FileIO::writeFile(dir.path() / "file", bytesOf("x"));
    ConsoleCapture console;
    EncryptionKeyManager keys(dir.path() / "file" / "root");
    EXPECT_FALSE(keys.getKey());
    ASSERT_EQ(console.lines().size(), 1u);
    EXPECT_EQ(console.lines()[0].rfind("EncryptionKeyManager: Failed to save key: ", 0), 0u);
}

TEST(EncryptionKeyManager, MissingKeyBesideEncryptedDataIsNeverReplaced)
{
    struct Case
    {
        const char *name;
        const char *file;
        Bytes content;
    };
    const std::vector<Case> cases = {
        {"encrypted database", "db.sqlite", Bytes(4096, 0x9c)},
        {"sealed frame", "frames/2025/03/07/09-05-03-042.jpg.enc", bytesOf("LUMF\x01 sealed")},
        {"sealed chunk", "chunks/2025/03/07/09-05-03.mp4.enc", bytesOf("LUMF\x01 sealed")},
        {"sealed recording", "audio/2025-03-07/call-mic.m4a.enc", bytesOf("LUMF\x01 sealed")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory root;
        std::filesystem::create_directories((root.path() / c.file).parent_path());
        FileIO::writeFile(root.path() / c.file, c.content);
        ConsoleCapture console;
        EncryptionKeyManager keys(root.path());
        EXPECT_FALSE(keys.getKey());
        EXPECT_FALSE(keys.getKey());
        EXPECT_FALSE(FileIO::exists(root.path() / ".encryption_key"));
        ASSERT_EQ(console.lines().size(), 1u) << "said once, with the reason";
        EXPECT_EQ(console.lines()[0].rfind("EncryptionKeyManager: Key file missing beside encrypted data", 0), 0u);
        EXPECT_EQ(FileIO::readFile(root.path() / c.file, UINT64_MAX), c.content);
    }
}

TEST(EncryptionKeyManager, PlainInstallationStillGetsItsFirstKey)
{
    // A plain database and plain frames are what the conversion seals with a new key.
    TemporaryDirectory root;
    FileIO::writeFile(root.path() / "db.sqlite", bytesOf(std::string("SQLite format 3\0rest of a page", 30)));
    std::filesystem::create_directories(root.path() / "frames/2025/03/07");
    FileIO::writeFile(root.path() / "frames/2025/03/07/09-05-03-042.jpg", bytesOf("plain"));
    EXPECT_TRUE(EncryptionKeyManager(root.path()).getKey());
    EXPECT_TRUE(FileIO::exists(root.path() / ".encryption_key"));
}

TEST(EncryptionKeyManager, KeyFileReadableByOthersIsRestrictedWithOneWarning)
{
    TemporaryDirectory root;
    const auto key = EncryptionKeyManager(root.path()).getKey();
    ASSERT_EQ(::chmod((root.path() / ".encryption_key").c_str(), 0644), 0);
    ConsoleCapture console;
    EXPECT_EQ(EncryptionKeyManager(root.path()).getKey(), key);
    EXPECT_EQ(modeOf(root.path() / ".encryption_key"), 0600u);
    EXPECT_EQ(console.lines(), (std::vector<std::string>{"EncryptionKeyManager: Key file was readable by other "
                                                         "users; restricted it to its owner"}));
}

TEST(AppPaths, WhatIsCreatedInTheDataRootIsPrivateWhateverTheUmask)
{
    TemporaryDirectory dir;
    const std::filesystem::path root = dir.path() / "root";
    const mode_t previous = ::umask(022);
    const bool createdFrames = FileIO::createPrivateDirectories(root / "frames" / "2025" / "03");
    // An existing folder open to others is restricted.
    std::filesystem::create_directories(root / "audio");
    ::chmod((root / "audio").c_str(), 0755);
    const bool restrictedAudio = FileIO::createPrivateDirectories(root / "audio");
    ::umask(previous);

    ASSERT_TRUE(createdFrames);
    EXPECT_EQ(modeOf(root / "frames"), 0700u);
    EXPECT_EQ(modeOf(root / "frames" / "2025" / "03"), 0700u);
    ASSERT_TRUE(restrictedAudio);
    EXPECT_EQ(modeOf(root / "audio"), 0700u);
}
