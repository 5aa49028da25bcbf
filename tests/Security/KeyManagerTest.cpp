#include "Platform/Core/FileIO.h"
#include "Security/AppPaths.h"
#include "Security/EncryptionKeyManager.h"
#include "Support/FolderState.h"
#include "Support/TestSupport.h"
#include "Support/UnreadableFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <functional>
#include <thread>

namespace {
namespace fs = std::filesystem;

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

    // Written with a ".." after a folder that does not exist: that folder is
    // never made, and the folder that existed keeps its mode; only what is made
    // for the root is private.
    std::filesystem::create_directories(dir.path() / "share");
    ::chmod((dir.path() / "share").c_str(), 0755);
    const std::filesystem::path root = dir.path() / "share" / "new" / "root";
    environment.set("LUMORA_DATA_DIR", (dir.path() / "share" / "x" / ".." / "new" / "root").string());
    const mode_t previous = ::umask(022);
    const std::filesystem::path resolved = AppPaths::dataRoot();
    ::umask(previous);
    ASSERT_EQ(resolved, root);
    EXPECT_TRUE(std::filesystem::is_directory(root));
    EXPECT_EQ(modeOf(root), 0700u);
    EXPECT_EQ(modeOf(dir.path() / "share" / "new"), 0700u);
    EXPECT_EQ(modeOf(dir.path() / "share"), 0755u);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "share" / "x"));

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
    // Said in the order it happens.
    EXPECT_EQ(console.lines(), (std::vector<std::string>{"EncryptionKeyManager: Generated new encryption key",
                                                         "EncryptionKeyManager: Saved encryption key to file"}));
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
    EXPECT_EQ(console.lines(), (std::vector<std::string>{"EncryptionKeyManager: Failed to load key: " + key.string() +
                                                         " is a FIFO, not a plain file"}));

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
    ASSERT_EQ(console.lines().size(), 2u);
    EXPECT_EQ(console.lines()[0], "EncryptionKeyManager: Generated new encryption key");
    EXPECT_EQ(console.lines()[1].rfind("EncryptionKeyManager: Failed to save key: ", 0), 0u);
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
        {"sealed recording", "audio/2025/03/07/meeting-09-05-03-mic.m4a.enc", bytesOf("LUMF\x01 sealed")},
        {"sealed import", "audio/2025/03/07/imported-09-05-03.wav.enc", bytesOf("LUMF\x01 sealed")},
        {"an interrupted sealed write", "frames/2025/03/07/09-05-03-042.jpg.enc.tmp-0123456789ab", bytesOf("LUMF\x01")},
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

// A folder or store the search could not read may hold sealed data: no key is
// made until it can be read, and the line says which could not.
TEST(EncryptionKeyManager, NoKeyIsMadeWhileAFolderThatMayHoldSealedDataCannotBeRead)
{
    struct Case
    {
        const char *name;
        const char *file;
        const char *unreadable;
    };
    const std::vector<Case> cases = {
        {"a day folder holding a sealed track", "audio/2025/03/07/meeting-09-05-03-mic.m4a.enc", "audio/2025/03/07"},
        {"a store that cannot be opened", "db.sqlite", "db.sqlite"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory root;
        std::filesystem::create_directories((root.path() / c.file).parent_path());
        FileIO::writeFile(root.path() / c.file, bytesOf("LUMF\x01 sealed"));
        ConsoleCapture console;
        EncryptionKeyManager keys(root.path());
        {
            UnreadableFolder unreadable(root.path() / c.unreadable);
            if (!unreadable.isHeld())
                GTEST_SKIP() << unreadable.why();
            EXPECT_FALSE(keys.getKey());
            EXPECT_FALSE(keys.getKey());
        }
        EXPECT_FALSE(FileIO::exists(root.path() / ".encryption_key"));
        ASSERT_EQ(console.lines().size(), 1u) << "said once while it lasts";
        EXPECT_EQ(console.lines()[0].rfind("EncryptionKeyManager: Key file missing, and " +
                                               (root.path() / c.unreadable).string() + " cannot be opened",
                                           0),
                  0u)
            << console.lines()[0];

        // Looked into again once it can be: what it holds decides.
        console.clear();
        EXPECT_FALSE(keys.getKey());
        ASSERT_EQ(console.lines().size(), 1u) << ::testing::PrintToString(console.lines());
        EXPECT_EQ(console.lines()[0].rfind("EncryptionKeyManager: Key file missing beside encrypted data", 0), 0u);
    }
}

// A data root that could not be opened may hold the key file: it is never
// said missing, no key is made over it, and once the root opens again the
// same manager reads the key that was there, or makes the first one where
// none was.
TEST(EncryptionKeyManager, ADataRootThatCouldNotBeOpenedIsLookedAtAgainNeverTakenForMissing)
{
    for (const bool keyThere : {true, false}) {
        SCOPED_TRACE(keyThere ? "a key file there" : "no key file");
        TemporaryDirectory root;
        std::optional<Crypto::Key> before;
        if (keyThere)
            before = EncryptionKeyManager(root.path()).getKey();
        ConsoleCapture console;
        EncryptionKeyManager keys(root.path());
        {
            UnreadableFolder unreadable(root.path());
            if (!unreadable.isHeld())
                GTEST_SKIP() << unreadable.why();
            EXPECT_FALSE(keys.getKey());
            EXPECT_FALSE(keys.getKey());
        }
        ASSERT_EQ(console.lines().size(), 1u) << ::testing::PrintToString(console.lines());
        EXPECT_EQ(console.lines()[0], "EncryptionKeyManager: The key file could not be looked at: " +
                                          root.path().string() +
                                          " cannot be opened: Permission denied; it is looked at again at the "
                                          "next use, and no new key is created meanwhile");
        const std::optional<Crypto::Key> after = keys.getKey();
        ASSERT_TRUE(after);
        if (keyThere) {
            EXPECT_EQ(after, before);
        }
        EXPECT_EQ(FileIO::readFile(root.path() / ".encryption_key", UINT64_MAX), Bytes(after->begin(), after->end()));
    }
}

// Only Lumora's own sealed names say that the data is sealed: a user's file
// of any other name, and sealed files of Lumora's names behind a link (another
// root's media, say) tell nothing, so that a plain installation still gets the
// key its conversion needs. What lies outside stays as it was.
TEST(EncryptionKeyManager, PlainInstallationStillGetsItsFirstKeyWhateverTheUsersFilesAreCalled)
{
    struct Case
    {
        const char *name;
        std::function<void(const fs::path &root, const fs::path &elsewhere)> make;
    };
    const auto userFile = [](const char *relative) {
        return [relative](const fs::path &root, const fs::path &) {
            fs::create_directories((root / relative).parent_path());
            FileIO::writeFile(root / relative, bytesOf("the user's own"));
        };
    };
    const Case cases[] = {
        {"nothing else", [](const fs::path &, const fs::path &) {}},
        {"a user's sealed photos in a day folder", userFile("frames/2025/03/07/holiday-photos.enc")},
        {"a user's file beside the day folders", userFile("frames/notes.enc")},
        {"a recording's name in no day folder", userFile("audio/2025-03-07/meeting-09-05-03-mic.m4a.enc")},
        {"a chunk's name with the wrong extension", userFile("chunks/2025/03/07/09-05-03.mov.enc")},
        {"sealed frames behind a day folder that is a link",
         [](const fs::path &root, const fs::path &elsewhere) {
             fs::create_directories(root / "frames/2025/03");
             fs::create_symlink(elsewhere / "2025/03/08", root / "frames/2025/03/08");
         }},
        {"sealed frames behind a media folder that is a link",
         [](const fs::path &root, const fs::path &elsewhere) {
             fs::remove_all(root / "frames");
             fs::create_symlink(elsewhere, root / "frames");
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory home;
        const fs::path root = home.path() / "root";
        const fs::path elsewhere = home.path() / "elsewhere";
        // A plain database and plain frames are what the conversion seals with a new key.
        fs::create_directories(root / "frames/2025/03/07");
        FileIO::writeFile(root / "db.sqlite", bytesOf(std::string("SQLite format 3\0rest of a page", 30)));
        FileIO::writeFile(root / "frames/2025/03/07/09-05-03-042.jpg", bytesOf("plain"));
        // Another root's sealed frames.
        fs::create_directories(elsewhere / "2025/03/08");
        FileIO::writeFile(elsewhere / "2025/03/08/10-00-00-000.jpg.enc", bytesOf("LUMF\x01 sealed"), 0644);
        c.make(root, elsewhere);
        const auto outside = folderState(elsewhere);
        ConsoleCapture console;

        EXPECT_TRUE(EncryptionKeyManager(root).getKey()) << ::testing::PrintToString(console.lines());

        EXPECT_TRUE(FileIO::exists(root / ".encryption_key"));
        EXPECT_EQ(folderState(elsewhere), outside);
    }
}

// A key file with a second name is never read as the key, restricted or
// replaced: that name may be any of the user's files. The one second name
// that is Lumora's own, the temporary name an interrupted key write left, goes
// and the key is used.
TEST(EncryptionKeyManager, AKeyFileWithASecondNameIsLeftAloneUnlessItsOwnWriteLeftIt)
{
    const std::string leftover = ".encryption_key.tmp-0123456789ab";
    struct Case
    {
        const char *name;
        std::function<void(const fs::path &root, const fs::path &notes)> make;
        bool isUsed;
    };
    const Case cases[] = {
        {"a second name of the user's notes",
         [](const fs::path &root, const fs::path &notes) { fs::create_hard_link(notes, root / ".encryption_key"); }, false},
        {"a second name inside the root",
         [](const fs::path &root, const fs::path &notes) {
             fs::create_hard_link(notes, root / ".encryption_key");
             fs::create_hard_link(notes, root / "notes.txt");
             fs::remove(notes);
         },
         false},
        {"the user's notes also under the write's temporary name",
         [&](const fs::path &root, const fs::path &notes) {
             fs::create_hard_link(notes, root / ".encryption_key");
             fs::create_hard_link(notes, root / leftover);
         },
         false},
        {"the name the key's interrupted write left",
         [&](const fs::path &root, const fs::path &notes) {
             FileIO::writeFile(root / leftover, FileIO::readFile(notes, 4096), 0600);
             fs::create_hard_link(root / leftover, root / ".encryption_key");
             fs::remove(notes);
         },
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory home;
        const fs::path root = home.path() / "root";
        const fs::path outside = home.path() / "outside";
        fs::create_directories(root);
        fs::create_directories(outside);
        // 32 bytes, as a key would be: only its names tell it from one.
        const Bytes notes = bytesOf("the user's notes, in 32 bytes.\n!");
        ASSERT_EQ(notes.size(), 32u);
        FileIO::writeFile(outside / "notes.txt", notes, 0644);
        c.make(root, outside / "notes.txt");
        const auto outsideBefore = folderState(outside);
        const auto rootBefore = folderState(root);
        ConsoleCapture console;

        const std::optional<Crypto::Key> key = EncryptionKeyManager(root).getKey();

        EXPECT_EQ(folderState(outside), outsideBefore);
        if (!c.isUsed) {
            EXPECT_FALSE(key);
            ASSERT_EQ(console.lines().size(), 1u) << ::testing::PrintToString(console.lines());
            EXPECT_EQ(console.lines()[0].rfind("EncryptionKeyManager: Failed to load key: " +
                                                   (root / ".encryption_key").string() + " has ",
                                               0),
                      0u)
                << console.lines()[0];
            auto rootAfter = rootBefore;
            rootAfter.erase(leftover); // a name of its own write's kind, removed by its name only
            auto seen = folderState(root);
            seen.erase(leftover);
            EXPECT_EQ(seen, rootAfter);
            continue;
        }
        ASSERT_TRUE(key);
        EXPECT_EQ(Bytes(key->begin(), key->end()), notes);
        EXPECT_TRUE(console.lines().empty()) << ::testing::PrintToString(console.lines());
        EXPECT_FALSE(FileIO::exists(root / leftover));
        struct stat status {};
        ASSERT_EQ(::stat((root / ".encryption_key").c_str(), &status), 0);
        EXPECT_EQ(status.st_nlink, 1u);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
    }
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
