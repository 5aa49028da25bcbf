// A link in the data root never leads Lumora to another folder's files: a
// media folder or a day folder that is a link to a folder outside the root,
// holding files of Lumora's own names, loses nothing there and changes no
// mode, whichever remover, reader or writer comes by.
#include "ChunkTestFixture.h"

#include "Security/MediaFileNames.h"
#include "Security/SealedFileReader.h"
#include "Storage/LeftoverSweep.h"
#include "Storage/RecordingPurger.h"
#include "Storage/StorageMaintenance.h"
#include "Support/FolderState.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <functional>
#include <map>

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

class LinkedMediaFolders : public ChunkTestFixture
{
protected:
    // The day of every file below, and a range that holds it whole.
    static constexpr const char *day = "2025/03/07";
    const Database::Date dayStart = std::chrono::sys_days(std::chrono::year(2025) / 3 / 6) + 23h;
    const Database::Date dayEnd = dayStart + 24h;

    // What the outside folder holds for each media folder, below the day folder:
    // names a writer of Lumora's could have given.
    static std::vector<std::string> ownNames(MediaFileNames::Folder folder)
    {
        switch (folder) {
        case MediaFileNames::Folder::frames:
            return {"10-00-00-000.jpg.enc", "10-00-05-000.jpg", "10-00-10-000.jpg.enc.tmp-0123456789ab"};
        case MediaFileNames::Folder::chunks:
            return {"10-00-00.mp4.enc", "10-00-00.mp4", "10-05-00.mp4.enc"};
        case MediaFileNames::Folder::audio:
            return {"meeting-10-00-00-mic.m4a.enc", "meeting-10-00-00-system.m4a.enc", "meeting-10-00-00-mic.m4a",
                    "imported-10-00-00.m4a"};
        }
        return {};
    }

    // Fills `outside` with the folder's own names, two hours old, in folders
    // of mode 0755; below a day folder unless the link stands for a day folder.
    void fillOutside(const fs::path &outside, MediaFileNames::Folder folder, bool dayLink)
    {
        const fs::path at = dayLink ? outside : outside / day;
        fs::create_directories(at);
        for (fs::path path = at;; path = path.parent_path()) {
            ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
            if (path == outside)
                break;
        }
        const auto twoHoursAgo = std::chrono::duration_cast<std::chrono::seconds>(
            (std::chrono::system_clock::now() - 2h).time_since_epoch());
        const timeval times[2] = {{twoHoursAgo.count(), 0}, {twoHoursAgo.count(), 0}};
        for (const std::string &name : ownNames(folder)) {
            FileIO::writeFile(at / name, contentOf(name), 0644);
            ASSERT_EQ(::utimes((at / name).c_str(), times), 0);
        }
    }

    // What a file of this name holds: sealed files are sealed with this root's
    // key, and the first frame and chunk are real ones, so that a reader past
    // the link would have something to show.
    Bytes contentOf(const std::string &name)
    {
        if (name == "10-00-00-000.jpg.enc")
            return encryptor.encrypt(*ImageIO::encodeJpeg(framePicture(64, 48, 1), FrameStore::jpegQuality));
        if (name == "10-00-00.mp4.enc")
            return sealedChunk();
        return name.ends_with(".enc") ? encryptor.encrypt(bytesOf(name)) : bytesOf(name);
    }

    // A sealed chunk of two frames, made once in a root of its own with this root's key.
    const Bytes &sealedChunk()
    {
        if (m_sealedChunk.empty()) {
            TemporaryDirectory scratch;
            FrameStore frames(scratch.path() / "frames", encryptor);
            ChunkManager chunks(scratch.path() / "chunks", frames, encryptor);
            std::vector<ChunkManager::Frame> packed;
            for (int i = 0; i < 2; ++i) {
                const std::optional<std::string> frame =
                    frames.saveFrame(framePicture(64, 48, i), startTime + std::chrono::seconds(i));
                EXPECT_TRUE(frame);
                packed.push_back({frame.value_or(""), startTime + std::chrono::seconds(i)});
            }
            const std::optional<std::string> chunk = chunks.encodeFramesToChunk(packed, startTime);
            EXPECT_TRUE(chunk);
            m_sealedChunk = FileIO::readFile(scratch.path() / "chunks" / (chunk.value_or("") + ".enc"), UINT64_MAX);
        }
        return m_sealedChunk;
    }

    // Rows that name every outside file: frames, the chunks and a recording of this day.
    void nameOutsideFiles()
    {
        for (const char *time : {"2025-03-07T10:00:00Z", "2025-03-07T10:00:05Z", "2025-03-07T10:00:10Z"})
            database.insertFrame(*TimeFormatting::parseIso8601(time), -1, frameImagePath(time), 64, 48);
        for (const char *chunk : {"10-00-00.mp4", "10-05-00.mp4"})
            database.insertVideoChunk(dayStart + 10h, dayStart + 11h, std::string(day) + "/" + chunk, 3);
        recording = insertRecording((root.path() / "audio" / day / "meeting-10-00-00-mic.m4a").string());
    }

    std::int64_t insertRecording(const std::string &audioPath)
    {
        Statement insert(database, "INSERT INTO audioSegment (startTime, audioPath, duration, source, status) "
                                   "VALUES ('2025-03-07T09:00:00Z', ?, 60, 'meeting:both', 'completed')");
        insert.bind(1, audioPath);
        return insert.insert();
    }

    void noteDeletion(const std::string &kind, const std::string &path)
    {
        Statement note(database, "INSERT INTO pendingDeletion (kind, path) VALUES (?, ?)");
        note.bind(1, kind).bind(2, path);
        ASSERT_TRUE(note.run());
    }

    std::int64_t recording = -1;

private:
    Bytes m_sealedChunk;
};

// Each remover and reader of the store, past a link in the place of each media
// folder and of each day folder.
TEST_F(LinkedMediaFolders, NoRemoverOrReaderReachesThroughALink)
{
    using MediaFileNames::Folder;
    struct Action
    {
        const char *name;
        std::vector<Folder> reaches; // the media folders it reads or removes in
        std::function<void()> run;
    };
    const std::vector<Folder> all(std::begin(MediaFileNames::folders), std::end(MediaFileNames::folders));
    const std::vector<Action> actions = {
        {"start and launch sweep", all,
         [this] {
             // What a start makes: the media folders, then the sweep of what no row names.
             FrameStore frames(root.path() / "frames", encryptor);
             ChunkManager chunks(root.path() / "chunks", frames, encryptor);
             LeftoverSweep::sweepAtLaunch(root.path(), database, frames, std::chrono::system_clock::now());
         }},
        {"noted deletions", all,
         [this] {
             noteDeletion("audio", (root.path() / "audio" / day / "meeting-10-00-00-mic.m4a").string());
             for (const char *frame : {"10-00-00-000.jpg", "10-00-05-000.jpg"})
                 noteDeletion("frame", std::string(day) + "/" + frame);
             noteDeletion("chunk", std::string(day) + "/10-00-00.mp4");
             noteDeletion("everything", Database::deletionMomentText(std::chrono::system_clock::now()));
             LeftoverSweep::sweepAtLaunch(root.path(), database, frameStore, std::chrono::system_clock::now());
             EXPECT_EQ(scalar("SELECT COUNT(*) FROM pendingDeletion"), 0);
         }},
        {"delete range", {Folder::frames, Folder::chunks},
         [this] {
             nameOutsideFiles();
             const RecordingPurger::Removed removed = RecordingPurger::deleteScreenRecordings(
                 dayStart, dayEnd, database, frameStore, root.path() / "chunks");
             EXPECT_EQ(removed.frames, 3);
             EXPECT_EQ(removed.chunks, 2);
         }},
        {"delete all", all,
         [this] {
             nameOutsideFiles();
             StorageMaintenance maintenance({root.path(), &database, &frameStore});
             EXPECT_FALSE(maintenance.deleteAllDataNow().failure);
             // The note of the deletion, finished again at a later star
             noteDeletion("everything", Database::deletionMomentText(std::chrono::system_clock::now()));
             LeftoverSweep::sweepAtLaunch(root.path(), database, frameStore, std::chrono::system_clock::now());
         }},
        {"a recording's deletion", {Folder::audio},
         [this] {
             nameOutsideFiles();
             EXPECT_FALSE(database.deleteAudioSegment(recording));
             EXPECT_FALSE(database.getAudioSegment(recording));
         }},
        {"readers", all,
         [this] {
             const std::string frame = std::string(day) + "/10-00-00-000.jpg";
             EXPECT_FALSE(frameStore.loadImage(frame));
             EXPECT_FALSE(frameStore.imageExists(frame));
             EXPECT_FALSE(chunkManager.extractFrame(std::string(day) + "/10-00-00.mp4", 0));
             const fs::path audio = root.path() / "audio" / day;
             for (const char *track : {"meeting-10-00-00-mic.m4a", "meeting-10-00-00-system.m4a", "imported-10-00-00.m4a"})
                 EXPECT_FALSE(encryptor.preparePlayableFile((audio / track).string())) << track;
             EXPECT_THROW(encryptor.openSealedFile(audio / "meeting-10-00-00-mic.m4a.enc"), FileError);
         }},
    };
    for (const Folder folder : MediaFileNames::folders) {
        for (const bool dayLink : {false, true}) {
            const fs::path linked =
                dayLink ? fs::path(MediaFileNames::folderName(folder)) / day : fs::path(MediaFileNames::folderName(folder));
            for (const Action &action : actions) {
                if (std::find(action.reaches.begin(), action.reaches.end(), folder) == action.reaches.end())
                    continue;
                SCOPED_TRACE(std::string(action.name) + " past " + linked.string());
                TemporaryDirectory outside;
                fillOutside(outside.path(), folder, dayLink);
                const fs::path place = root.path() / linked;
                fs::remove_all(place);
                fs::create_directories(place.parent_path());
                fs::create_directory_symlink(outside.path(), place);
                const std::map<std::string, std::string> before = folderState(outside.path());

                action.run();

                EXPECT_EQ(folderState(outside.path()), before);
                fs::remove(place);
                EXPECT_TRUE(database.execute("DELETE FROM frame; DELETE FROM videoChunk; DELETE FROM audioSegment; "
                                 "DELETE FROM pendingDeletion"));
            }
        }
    }
}

// The writers make their day folders below the root through descriptors: a
// media or day folder that is a link fails the write, says why in one line,
// and the folder it leads to stays as it was.
TEST_F(LinkedMediaFolders, NoWriterWritesThroughALink)
{
    using MediaFileNames::Folder;
    const std::vector<ChunkManager::Frame> frames = storeFrames(3, 64, 48);
    struct Writer
    {
        const char *name;
        Folder folder;
        std::function<bool()> write; // whether it wrote
        const char *said;
    };
    const std::vector<Writer> writers = {
        {"chunk", Folder::chunks,
         [this, &frames] { return chunkManager.encodeFramesToChunk(frames, startTime).has_value(); },
         "ChunkManager: Failed to write chunk: "},
        {"frame", Folder::frames,
         [this] { return frameStore.saveFrame(framePicture(64, 48, 2), startTime).has_value(); },
         "Failed to save frame: "},
    };
    for (const Writer &writer : writers) {
        for (const bool dayLink : {false, true}) {
            const fs::path linked = dayLink ? fs::path(MediaFileNames::folderName(writer.folder)) / day
                                            : fs::path(MediaFileNames::folderName(writer.folder));
            SCOPED_TRACE(std::string(writer.name) + " past " + linked.string());
            TemporaryDirectory outside;
            fillOutside(outside.path(), writer.folder, dayLink);
            const fs::path place = root.path() / linked;
            fs::remove_all(place);
            fs::create_directories(place.parent_path());
            fs::create_directory_symlink(outside.path(), place);
            const std::map<std::string, std::string> before = folderState(outside.path());
            ConsoleCapture console;

            EXPECT_FALSE(writer.write());

            const std::vector<std::string> said = console.linesStartingWith(writer.said);
            EXPECT_EQ(said.size(), 1u);
            for (const std::string &line : said)
                EXPECT_NE(line.find(linked.filename().string() + " is a link, not a folder"), std::string::npos) << line;
            EXPECT_EQ(folderState(outside.path()), before);
            fs::remove(place);
        }
    }
}

} // namespace
