#include "StoreFixture.h"

#include "Platform/Core/FileIO.h"
#include "Security/FileEncryptor.h"
#include "Storage/FrameStore.h"
#include "Storage/LeftoverSweep.h"
#include "Storage/RecordingPurger.h"
#include "Support/UnreadableFolder.h"
#include "Support/UnremovableFile.h"

#include <cstring>

namespace {

class Purge : public StoreFixture
{
protected:
    Purge() : encryptor(keys), frames(root.path() / "frames", encryptor), chunks(root.path() / "chunks")
    {
        std::filesystem::create_directories(chunks / "2025");
    }

    // A frame with its sealed image file, recognised text and a text rectangle.
    std::int64_t storedFrame(const std::string &createdAt, std::optional<std::int64_t> chunkId = std::nullopt)
    {
        const std::int64_t id = insertFrame(createdAt, std::nullopt, "done", chunkId, chunkId ? std::optional(0) : std::nullopt);
        db.storeRecognizedText(id, {{"purge target text", {0.1, 0.1, 0.2, 0.1}}});
        touch(frames.fullPath(frameImagePath(createdAt)).string() + ".enc");
        return id;
    }

    std::int64_t storedChunk(const std::string &start, const std::string &end, const std::string &path)
    {
        const std::int64_t id = db.insertVideoChunk(at(start), at(end), path, 3);
        touch(chunks / path);
        touch((chunks / path).string() + ".enc");
        return id;
    }

    static void touch(const std::filesystem::path &path)
    {
        std::filesystem::create_directories(path.parent_path());
        FileIO::writeFile(path, Bytes{1, 2, 3});
    }

    RecordingPurger::Removed purge(const std::string &from, const std::string &to)
    {
        return RecordingPurger::deleteScreenRecordings(at(from), at(to), db, frames, chunks);
    }

    bool frameFileExists(const std::string &createdAt) { return frames.imageExists(frameImagePath(createdAt)); }

    FileEncryptor encryptor;
    FrameStore frames;
    std::filesystem::path chunks;
};

TEST_F(Purge, ARangeInsideOneChunkRemovesTheWholeChunkAndTheLooseFramesOfTheRange)
{
    const std::int64_t chunk = storedChunk("2025-03-07T10:00:00Z", "2025-03-07T10:00:10Z", "2025/03/07/10-00-00.mp4");
    for (const char *time : {"2025-03-07T10:00:00Z", "2025-03-07T10:00:05Z", "2025-03-07T10:00:10Z"})
        storedFrame(time, chunk);
    const std::int64_t otherChunk = storedChunk("2025-03-07T11:00:00Z", "2025-03-07T11:00:10Z", "2025/03/07/11-00-00.mp4");
    storedFrame("2025-03-07T11:00:00Z", otherChunk);
    storedFrame("2025-03-07T10:00:20Z"); // loose, outside
    const std::int64_t segment = insertSegment(insertApp("org.gnome.Terminal", "Terminal"), "bash");
    const std::int64_t recording = insertRecording("2025-03-07T10:00:00Z");
    insertTranscript(recording, 0, "purge target spoken");
    EXPECT_TRUE(Statement(db, "INSERT INTO starredMoment (timestamp, frameId) VALUES ('2025-03-07T10:00:05Z', 2)").run());

    ConsoleCapture console;
    const RecordingPurger::Removed removed = purge("2025-03-07T10:00:04Z", "2025-03-07T10:00:06Z");
    EXPECT_EQ(removed.frames, 3);
    EXPECT_EQ(removed.chunks, 1);
    EXPECT_EQ(console.lines(), std::vector<std::string>{"Database: Purged 3 frames and 1 chunks between "
                                                        "2025-03-07T10:00:04Z and 2025-03-07T10:00:06Z"});
    EXPECT_FALSE(std::filesystem::exists(chunks / "2025/03/07/10-00-00.mp4"));
    EXPECT_FALSE(std::filesystem::exists(chunks / "2025/03/07/10-00-00.mp4.enc"));
    EXPECT_TRUE(std::filesystem::exists(chunks / "2025/03/07/11-00-00.mp4.enc"));
    // A chunked frame's image left behind (its deletion was cut short) goes with its row.
    EXPECT_FALSE(frameFileExists("2025-03-07T10:00:05Z"));
    EXPECT_TRUE(frameFileExists("2025-03-07T11:00:00Z"));
    EXPECT_FALSE(db.getChunkInfo(chunk));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM frame"), 2);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM ocrContent"), 2);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM ocrBounds"), 2);
    EXPECT_EQ(db.searchFrames("purge", true, 10).size(), 2u);
    // Everything outside the screen recordings stays.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM segment WHERE id = " + std::to_string(segment)), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM app"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM starredMoment"), 1);
    EXPECT_EQ(db.searchTranscripts("purge", 10).size(), 1u);
}

TEST_F(Purge, LooseFramesAtEitherEndGoWithTheirFilesAndTextOthersStay)
{
    const std::string times[] = {"2025-03-07T09:59:59Z", "2025-03-07T10:00:00Z", "2025-03-07T10:00:05Z",
                                 "2025-03-07T10:00:10Z", "2025-03-07T10:00:11Z"};
    std::vector<std::int64_t> ids;
    for (const std::string &time : times)
        ids.push_back(storedFrame(time));

    const RecordingPurger::Removed removed = purge("2025-03-07T10:00:00Z", "2025-03-07T10:00:10Z");
    EXPECT_EQ(removed.frames, 3);
    EXPECT_EQ(removed.chunks, 0);
    const bool expectedKept[] = {true, false, false, false, true};
    for (std::size_t i = 0; i < std::size(times); ++i) {
        EXPECT_EQ(frameFileExists(times[i]), expectedKept[i]) << times[i];
        EXPECT_EQ(db.getFrame(ids[i]).has_value(), expectedKept[i]) << times[i];
        EXPECT_EQ(db.getOcrBounds(ids[i]).empty(), !expectedKept[i]) << times[i];
    }
    EXPECT_EQ(db.searchFrames("target", true, 10).size(), 2u);
}

TEST_F(Purge, ARangeThatTouchesNothingRemovesNothingAndSaysNothing)
{
    storedFrame("2025-03-07T10:00:00Z");
    ConsoleCapture console;
    const RecordingPurger::Removed removed = purge("2025-03-08T00:00:00Z", "2025-03-09T00:00:00Z");
    EXPECT_EQ(removed.frames, 0);
    EXPECT_EQ(removed.chunks, 0);
    EXPECT_TRUE(console.lines().empty());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM frame"), 1);
}

TEST_F(Purge, AFailedDeletionRollsBackAndKeepsEveryFile)
{
    const std::int64_t chunk = storedChunk("2025-03-07T10:00:00Z", "2025-03-07T10:00:10Z", "2025/03/07/10-00-00.mp4");
    storedFrame("2025-03-07T10:00:00Z", chunk);
    storedFrame("2025-03-07T10:00:20Z");
    ASSERT_TRUE(db.execute("CREATE TRIGGER refuse BEFORE DELETE ON videoChunk BEGIN SELECT RAISE(ABORT, 'refused'); END"));

    ConsoleCapture console;
    const RecordingPurger::Removed removed = purge("2025-03-07T10:00:00Z", "2025-03-07T10:00:30Z");
    EXPECT_EQ(removed.frames, 0);
    EXPECT_EQ(removed.chunks, 0);
    EXPECT_EQ(removed.failure, "refused");
    EXPECT_TRUE(console.linesStartingWith("Database: Purged").empty());
    EXPECT_EQ(console.linesStartingWith("Database: Could not delete the screen recordings between "
                                        "2025-03-07T10:00:00Z and 2025-03-07T10:00:30Z (refused); nothing was deleted")
                  .size(),
              1u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM frame"), 2);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM ocrContent"), 2);
    EXPECT_EQ(db.searchFrames("purge", true, 10).size(), 2u);
    EXPECT_TRUE(db.getChunkInfo(chunk));
    EXPECT_TRUE(std::filesystem::exists(chunks / "2025/03/07/10-00-00.mp4.enc"));
    EXPECT_TRUE(frameFileExists("2025-03-07T10:00:20Z"));

    // The connection is usable again and a later purge succeeds.
    ASSERT_TRUE(db.execute("DROP TRIGGER refuse"));
    EXPECT_EQ(purge("2025-03-07T10:00:00Z", "2025-03-07T10:00:30Z").frames, 2);
    EXPECT_FALSE(frameFileExists("2025-03-07T10:00:20Z"));
}

} // namespace

// Rows that name files Lumora never writes (an earlier version's, an edited
// store's) lose their rows, and the files stay: outside the frames folder, or
// of a name of the user's.
TEST_F(Purge, RowsNamingOtherFilesGoAndTheFilesStay)
{
    const std::int64_t chunk = db.insertVideoChunk(at("2025-03-07T10:00:00Z"), at("2025-03-07T10:00:10Z"),
                                                   "2025/03/07/holiday.mp4", 3);
    ASSERT_GT(chunk, 0);
    Statement insert(db, "INSERT INTO frame (createdAt, imagePath, width, height, ocrStatus) VALUES (?, ?, 1, 1, 'done')");
    insert.bind(1, "2025-03-07T10:00:05Z").bind(2, "../outside/photo.jpg");
    ASSERT_GT(insert.insert(), 0);
    const std::filesystem::path others[] = {chunks / "2025/03/07/holiday.mp4", chunks / "2025/03/07/holiday.mp4.enc",
                                            root.path() / "outside/photo.jpg", root.path() / "outside/photo.jpg.enc"};
    for (const auto &file : others)
        touch(file);

    const RecordingPurger::Removed removed = purge("2025-03-07T10:00:00Z", "2025-03-07T10:00:10Z");

    EXPECT_EQ(removed.frames, 1);
    EXPECT_EQ(removed.chunks, 1);
    for (const auto &file : others)
        EXPECT_TRUE(std::filesystem::exists(file)) << file;
}

// Frames in a day folder that cannot be opened are not counted as files that
// stayed (whether they are in it is unknown): the folder is named, and their
// notes stay for the start that can open it; a start that still cannot says
// the folder alike.
TEST_F(Purge, FramesInAFolderThatCannotBeOpenedAreCountedOnceAndTheFolderNamed)
{
    const char *times[] = {"2025-03-07T10:00:00Z", "2025-03-07T10:00:01Z", "2025-03-07T10:00:02Z"};
    for (const char *time : times)
        storedFrame(time);
    const std::filesystem::path day = frames.fullPath(frameImagePath(times[0])).parent_path();
    const std::vector<std::string> named = {day.string() + " cannot be opened: Permission denied"};
    {
        UnreadableFolder unreadable(day);
        if (!unreadable.isHeld())
            GTEST_SKIP() << unreadable.why();
        const RecordingPurger::Removed removed = purge("2025-03-07T10:00:00Z", "2025-03-07T10:00:10Z");
        EXPECT_EQ(removed.frames, 3);
        EXPECT_EQ(removed.files.ownLeft, 0);
        EXPECT_EQ(removed.files.removed, 0);
        EXPECT_EQ(removed.files.unreadFolders, named);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM pendingDeletion WHERE kind = 'frame'"), 3);

        const LeftoverSweep::Counts swept =
            LeftoverSweep::sweepAtLaunch(root.path(), db, frames, std::chrono::system_clock::now());
        EXPECT_EQ(swept.notedDeletions.ownLeft, 0);
        EXPECT_EQ(swept.notedDeletions.unreadFolders, named);
        EXPECT_EQ(swept.unreadFolders, named);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM pendingDeletion WHERE kind = 'frame'"), 3);
    }
    const LeftoverSweep::Counts swept =
        LeftoverSweep::sweepAtLaunch(root.path(), db, frames, std::chrono::system_clock::now());
    EXPECT_EQ(swept.notedDeletions.removed, 3);
    EXPECT_TRUE(swept.unreadFolders.empty());
    for (const char *time : times)
        EXPECT_FALSE(frameFileExists(time)) << time;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM pendingDeletion"), 0);
}

// A chunk whose file could not be removed, because the system refuses or its
// data root cannot be opened, keeps its deletion noted and is said, the file
// or the root named with why; the next start removes it and finishes the
// note. The frames' files went, and their notes with them.
TEST_F(Purge, AChunkThatCouldNotBeRemovedStaysNotedAndCountedUntilTheNextStart)
{
    enum class Refusal { immutableFile, unopenableRoot };
    for (const Refusal refusal : {Refusal::immutableFile, Refusal::unopenableRoot}) {
        SCOPED_TRACE(refusal == Refusal::immutableFile ? "an immutable chunk" : "a data root that cannot be opened");
        const std::int64_t chunk = storedChunk("2025-03-07T10:00:00Z", "2025-03-07T10:00:10Z", "2025/03/07/10-00-00.mp4");
        for (const char *time : {"2025-03-07T10:00:00Z", "2025-03-07T10:00:05Z"})
            storedFrame(time, chunk);
        const std::filesystem::path sealedChunk = chunks / "2025/03/07/10-00-00.mp4.enc";
        std::filesystem::path chunksFolder = chunks;
        TemporaryDirectory elsewhere;
        std::optional<UnremovableFile> held;
        if (refusal == Refusal::immutableFile) {
            held.emplace(sealedChunk);
            if (!held->isHeld())
                GTEST_SKIP() << held->why();
        } else {
            // The data root reached through a loop of links.
            std::filesystem::create_symlink("loop", elsewhere.path() / "loop");
            chunksFolder = elsewhere.path() / "loop" / "chunks";
        }
        LoggedLines log;

        const RecordingPurger::Removed removed = RecordingPurger::deleteScreenRecordings(
            at("2025-03-07T10:00:00Z"), at("2025-03-07T10:00:10Z"), db, frames, chunksFolder);

        EXPECT_EQ(removed.frames, 2);
        EXPECT_EQ(removed.chunks, 1);
        const std::string said =
            refusal == Refusal::immutableFile
                ? "1 of Lumora's files could not be removed (" + sealedChunk.string() +
                      " cannot be removed: " + std::strerror(EPERM) + ")"
                : "1 folder could not be read, and what it holds stays (" + (elsewhere.path() / "loop").string() +
                      " lies in a loop of links)";
        EXPECT_EQ(removed.files.ownLeft, refusal == Refusal::immutableFile ? 1 : 0);
        EXPECT_FALSE(removed.files.isFinished());
        EXPECT_FALSE(removed.failure);
        EXPECT_EQ(log.linesStartingWith("Storage: Delete Range deleted the rows of 2 frames and 1 video chunks but not "
                                        "all their files: " + said + "; the next start tries again")
                      .size(),
                  1u)
            << ::testing::PrintToString(log.lines());
        EXPECT_TRUE(std::filesystem::exists(sealedChunk));
        EXPECT_FALSE(frameFileExists("2025-03-07T10:00:00Z"));
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM pendingDeletion WHERE kind = 'chunk'"), 1);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM pendingDeletion WHERE kind = 'frame'"), 0);

        if (held)
            held->release();
        LeftoverSweep::sweepAtLaunch(root.path(), db, frames, std::chrono::system_clock::now());
        EXPECT_FALSE(std::filesystem::exists(sealedChunk));
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM pendingDeletion"), 0);
    }
}
