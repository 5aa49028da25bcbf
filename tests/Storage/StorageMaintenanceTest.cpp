// Delete All takes only Lumora's own media. On a full disk the store lets go
// of everything first, in the room its log already takes, and only then do the
// media files go; where even that cannot be written, nothing goes and the
// reason is said.
#include "ChunkTestFixture.h"
#include "Platform/Core/FileIO.h"
#include "Security/EncryptionKeyManager.h"
#include "Storage/Database.h"
#include "Platform/Core/Console.h"
#include "Storage/LeftoverSweep.h"
#include "Storage/Statement.h"
#include "Storage/StorageMaintenance.h"
#include "Support/SmallFileSystem.h"
#include "Support/TestSupport.h"
#include "Support/UnreadableFolder.h"
#include "Support/UnremovableFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>

namespace {

namespace fs = std::filesystem;

const char *const privateSentence = "a private sentence the user wants gone";

// The single integer that `sql` answers, or -1.
std::int64_t scalar(Database &store, const std::string &sql)
{
    Statement query(store, sql);
    return query && query.next() ? query.columnInt64(0) : -1;
}

// What the recorder and the recogniser leave after a working session: frames
// with their text (the newest with their images), a chunk, a recording with
// its transcript. Emptied row by row, with each freed page overwritten, these
// take more room than the log below keeps.
constexpr int frameCount = 400;
std::vector<fs::path> record(Database &store, const fs::path &root)
{
    std::vector<fs::path> media;
    const fs::path day = "2025/03/07";
    for (int i = 0; i < frameCount; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "10-%02d-%02d-000.jpg", i / 12, (5 * i) % 60);
        const std::string image = (day / name).string();
        const std::int64_t frame = store.insertFrame(std::chrono::system_clock::now(), -1, image, 64, 48);
        std::string words;
        for (int word = 0; word < 30; ++word)
            words += "invoice" + std::to_string(i * 31 + word) + " ";
        EXPECT_TRUE(store.storeRecognizedText(frame, {{words, {0.1, 0.1, 0.5, 0.2}}}));
        if (i >= frameCount - 20)
            media.push_back(root / "frames" / (image + ".enc"));
    }
    store.insertVideoChunk(std::chrono::system_clock::now(), std::chrono::system_clock::now(),
                           (day / "09-00-00.mp4").string(), 3);
    media.push_back(root / "chunks" / day / "09-00-00.mp4.enc");
    AudioSegmentRecord recording;
    recording.startTime = "2025-03-07T10:00:00Z";
    recording.audioPath = (root / "audio" / day / "meeting-10-00-00-mic.m4a").string();
    recording.source = "meeting:mic";
    const std::int64_t id = store.insertAudioSegment(recording);
    TranscriptRecord line;
    line.text = privateSentence;
    line.speaker = "You";
    EXPECT_FALSE(store.storeTranscriptPass(id, {line}, Database::EarlierTranscript::replace));
    media.push_back(root / "audio" / day / "meeting-10-00-00-mic.m4a.enc");
    for (const fs::path &file : media) {
        fs::create_directories(file.parent_path());
        FileIO::writeFile(file, Bytes(file.string().find("audio") != std::string::npos ? 400000 : 4000, 0x5a));
    }
    return media;
}

TEST(DeleteAllOnAFullDisk, TheStoreLetsGoFirstAndTheFilesGoOnlyOnceItHas)
{
    const struct
    {
        const char *name;
        // Whether the log keeps the room of its last transaction (about 300 KB,
        // as after the store's own checkpoints) or was emptied to nothing
        // before the disk filled.
        bool logKeepsItsRoom;
    } cases[] = {{"the log has room", true}, {"no room at all", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory place;
        const fs::path root = place.path() / "root";
        SmallFileSystem disk(root.string());
        if (!disk.isMounted())
            GTEST_SKIP() << "cannot mount a small tmpfs: " << std::strerror(errno);
        EncryptionKeyManager keys(root);
        std::vector<fs::path> media;
        std::uintmax_t storeSize = 0;
        {
            Database store(root / "db.sqlite", keys);
            ASSERT_TRUE(store.isOpen());
            // The log is brought into the file as often as a working store's is, for its size.
            ASSERT_TRUE(store.execute("PRAGMA wal_autocheckpoint = 50"));
            ASSERT_GT(store.insertAttendee("Ada", AttendeeRole::contact), 0);
            media = record(store, root);
            ASSERT_TRUE(store.execute("PRAGMA wal_checkpoint(TRUNCATE)"));
            if (c.logKeepsItsRoom) {
                ASSERT_TRUE(store.execute("INSERT INTO starredMoment (timestamp, note) "
                                          "VALUES ('2025-03-07T10:00:00Z', zeroblob(300000))"));
                ASSERT_TRUE(store.execute("PRAGMA wal_checkpoint"));
            }
            storeSize = fs::file_size(root / "db.sqlite");
            disk.fill();

            StorageMaintenance maintenance({root, &store, nullptr});
            ConsoleCapture console;
            const StorageMaintenance::AllDataDeletion deletion = maintenance.deleteAllDataNow();
            if (c.logKeepsItsRoom) {
                EXPECT_FALSE(deletion.failure) << *deletion.failure;
                EXPECT_TRUE(console.contains("Database: Deleted the rows of all recorded content"));
                for (const fs::path &file : media)
                    EXPECT_FALSE(fs::exists(file)) << file;
            } else {
                ASSERT_TRUE(deletion.failure);
                EXPECT_EQ(*deletion.failure, "database or disk is full");
                EXPECT_TRUE(console.contains("Database: Could not delete all content (database or disk is full); "
                                             "nothing was deleted"))
                    << ::testing::PrintToString(console.lines());
                EXPECT_FALSE(console.contains("Database: Deleted the rows of all recorded content"));
                for (const fs::path &file : media)
                    EXPECT_TRUE(fs::exists(file)) << file;
            }
        }
        // What the store holds after space comes back and Lumora starts again.
        disk.free();
        Database store(root / "db.sqlite", keys);
        ASSERT_TRUE(store.isOpen());
        const int expected = c.logKeepsItsRoom ? 0 : 1;
        // Compacted in the room the media left.
        if (c.logKeepsItsRoom) {
            EXPECT_LT(fs::file_size(root / "db.sqlite"), storeSize / 2);
        }
        EXPECT_EQ(store.searchTranscripts("private sentence", 10).size(), std::size_t(expected));
        EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM transcript"), expected);
        EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM audioSegment"), expected);
        EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM frame"), frameCount * expected);
        EXPECT_EQ(store.searchFrames("invoice7", false, 10).size(), std::size_t(expected));
        EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM superAttendee"), 1);
        // The indexes keep step with their tables afterwards.
        const std::int64_t frame = store.insertFrame(std::chrono::system_clock::now(), -1, "later.jpg", 64, 48);
        ASSERT_TRUE(store.storeRecognizedText(frame, {{"afterwards", {0.1, 0.1, 0.5, 0.2}}}));
        EXPECT_TRUE(store.deleteFrame(frame));
        EXPECT_TRUE(store.searchFrames("afterwards", false, 10).empty());
    }
}

} // namespace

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

    const StorageMaintenance::AllDataDeletion deleted = maintenance.deleteAllDataNow();

    for (const auto &path : users)
        EXPECT_TRUE(FileIO::exists(path)) << path;
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    for (const auto &path : lumoras)
        EXPECT_FALSE(FileIO::exists(path)) << path;
    // The user's six files in the media folders and the link; the two frames
    // the chunk was made from went with Lumora's.
    EXPECT_EQ(deleted.files.othersLeft, 7);
    EXPECT_EQ(log.linesStartingWith("Storage: Delete All deleted all recorded data: it removed 6 media files and left 7 other "
                                    "files").size(), 1u)
        << ::testing::PrintToString(log.lines());
}

// An own file the system will not let go is counted apart from the user's
// files: Delete All keeps its note for it, and the next start, once the file
// can go, removes it and finishes the note.
TEST_F(StorageMaintenanceTest, DeleteAllCountsOwnFilesThatStayedApartFromTheUsersAndTheNextStartRemovesThem)
{
    const std::filesystem::path audio = root.path() / "audio/2025/03/07";
    const std::vector<std::filesystem::path> users = {audio / "meeting-notes.txt",
                                                      root.path() / "frames/2025/03/07/photo.jpg"};
    const std::filesystem::path stuck = audio / "meeting-14-05-30-mic.m4a.enc";
    const std::vector<std::filesystem::path> lumoras = {stuck, audio / "meeting-14-05-30-system.m4a.enc",
                                                        root.path() / "chunks/2025/03/07/14-05-30.mp4.enc"};
    for (const auto &path : users) {
        std::filesystem::create_directories(path.parent_path());
        FileIO::writeFile(path, bytesOf("the user's"));
    }
    for (const auto &path : lumoras) {
        std::filesystem::create_directories(path.parent_path());
        FileIO::writeFile(path, bytesOf("sealed"));
    }
    UnremovableFile held(stuck);
    if (!held.isHeld())
        GTEST_SKIP() << held.why();
    StorageMaintenance maintenance({root.path(), &database, &frameStore});
    LoggedLines log;

    const StorageMaintenance::AllDataDeletion deleted = maintenance.deleteAllDataNow();

    EXPECT_FALSE(deleted.failure);
    EXPECT_FALSE(deleted.interruption);
    EXPECT_EQ(deleted.files.ownLeft, 1);
    EXPECT_EQ(deleted.files.othersLeft, 2);
    EXPECT_EQ(deleted.files.leftFiles,
              std::vector<std::string>{stuck.string() + " cannot be removed: " + std::strerror(EPERM)});
    EXPECT_EQ(log.linesStartingWith("Storage: Delete All did not delete all recorded data: 1 of Lumora's files could "
                                    "not be removed (" + stuck.string() + " cannot be removed: " +
                                    std::strerror(EPERM) + "), tried again at the next start; the store's rows went, "
                                    "and it removed 2 media files and left 2 other files in the media folders")
                  .size(),
              1u)
        << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(FileIO::exists(stuck));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM pendingDeletion WHERE kind = 'everything'"), 1);

    held.release();
    LeftoverSweep::sweepAtLaunch(root.path(), database, frameStore, std::chrono::system_clock::now());
    EXPECT_FALSE(FileIO::exists(stuck));
    for (const auto &path : users)
        EXPECT_TRUE(FileIO::exists(path)) << path;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM pendingDeletion"), 0);
}

// A day folder the system will not open (EACCES here; EIO or EMFILE alike) may
// hold Lumora's files: Delete All says it could not look into it, counts
// nothing in it as the user's, and keeps its note; the next start, once the
// folder opens, removes the files and finishes the note.
TEST_F(StorageMaintenanceTest, DeleteAllKeepsItsNoteForADayFolderItCannotReadAndTheNextStartEmptiesIt)
{
    const std::filesystem::path day = root.path() / "audio/2025/03/07";
    const std::vector<std::filesystem::path> tracks = {day / "meeting-14-05-30-mic.m4a.enc",
                                                       day / "meeting-14-05-30-system.m4a.enc"};
    for (const auto &path : tracks) {
        std::filesystem::create_directories(path.parent_path());
        FileIO::writeFile(path, bytesOf("sealed"));
    }
    StorageMaintenance maintenance({root.path(), &database, &frameStore});
    LoggedLines log;
    std::optional<StorageMaintenance::AllDataDeletion> deleted;
    {
        UnreadableFolder unread(day);
        if (!unread.isHeld())
            GTEST_SKIP() << unread.why();
        deleted = maintenance.deleteAllDataNow();
    }

    EXPECT_FALSE(deleted->failure);
    EXPECT_EQ(deleted->files.othersLeft, 0);
    EXPECT_EQ(deleted->files.ownLeft, 0);
    EXPECT_EQ(deleted->files.unreadFolders,
              std::vector<std::string>{day.string() + " cannot be opened: " + std::strerror(EACCES)});
    EXPECT_EQ(log.linesStartingWith("Storage: Delete All did not delete all recorded data: 1 folder could not be "
                                    "read, and what it holds stays (" + day.string() + " cannot be opened: " +
                                    std::strerror(EACCES) + "), tried again at the next start; the store's rows "
                                    "went, and it removed 0 media files")
                  .size(),
              1u)
        << ::testing::PrintToString(log.lines());
    for (const auto &path : tracks)
        EXPECT_TRUE(FileIO::exists(path)) << path;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM pendingDeletion WHERE kind = 'everything'"), 1);

    const LeftoverSweep::Counts counts =
        LeftoverSweep::sweepAtLaunch(root.path(), database, frameStore, std::chrono::system_clock::now());
    EXPECT_EQ(counts.notedDeletions.removed, 2);
    for (const auto &path : tracks)
        EXPECT_FALSE(FileIO::exists(path)) << path;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM pendingDeletion"), 0);
}

// A failure that ends Delete All after the store's rows went (memory that
// could not be had, a folder that could not be listed) is its result, said in
// words, never thrown: the note stays, and the next start finishes it.
TEST_F(StorageMaintenanceTest, AFailureInsideDeleteAllEndsItWithItsReasonAndKeepsItsNote)
{
    const std::filesystem::path track = root.path() / "audio/2025/03/07/meeting-14-05-30-mic.m4a.enc";
    const std::filesystem::filesystem_error listing("cannot list the folder", root.path() / "audio",
                                                    std::make_error_code(std::errc::too_many_files_open));
    const struct
    {
        const char *name;
        std::function<void()> fail;
        std::string reason;
    } cases[] = {
        {"memory", [] { throw std::bad_alloc(); }, "it needed more memory than the process could have"},
        {"listing", [&] { throw listing; }, listing.what()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(insertFrame(startTime, 64, 48), 0);
        std::filesystem::create_directories(track.parent_path());
        FileIO::writeFile(track, bytesOf("sealed"));
        // Fails where Delete All says what it removed: after the rows and the
        // files went, before its note is forgotten.
        std::vector<std::string> logged;
        Console::setLogSink([&](const std::string &line) {
            logged.push_back(line);
            if (line.starts_with("Storage: Delete All deleted all recorded data"))
                c.fail();
        });
        StorageMaintenance maintenance({root.path(), &database, &frameStore});

        const StorageMaintenance::AllDataDeletion deleted = maintenance.deleteAllDataNow();

        Console::setLogSink({});
        EXPECT_FALSE(deleted.failure);
        EXPECT_EQ(deleted.interruption, c.reason);
        EXPECT_NE(std::find(logged.begin(), logged.end(),
                            "Storage: Delete All did not delete all recorded data: it stopped after the store's "
                            "rows went (" + c.reason + "); the next start removes the files it left"),
                  logged.end())
            << ::testing::PrintToString(logged);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM frame"), 0);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM pendingDeletion WHERE kind = 'everything'"), 1);

        LeftoverSweep::sweepAtLaunch(root.path(), database, frameStore, std::chrono::system_clock::now());
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM pendingDeletion"), 0);
    }
}

// A data root that cannot be opened when the files are to go keeps them all
// noted, and Delete All says why.
TEST_F(StorageMaintenanceTest, DeleteAllThatCannotReachTheMediaFoldersKeepsItsNote)
{
    ASSERT_GT(insertFrame(startTime, 64, 48), 0);
    const std::filesystem::path loop = root.path() / "loop";
    std::filesystem::create_symlink("loop", loop);
    StorageMaintenance maintenance({loop, &database, &frameStore});

    const StorageMaintenance::AllDataDeletion deleted = maintenance.deleteAllDataNow();

    EXPECT_FALSE(deleted.failure);
    EXPECT_EQ(deleted.interruption, loop.string() + " lies in a loop of links");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM frame"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM pendingDeletion WHERE kind = 'everything'"), 1);
}
