#include "ChunkTestFixture.h"
#include "DatabaseTestAccess.h"

#include "Storage/LeftoverSweep.h"
#include "Storage/RecordingPurger.h"
#include "Support/UnremovableFile.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

class LeftoverSweepTest : public ChunkTestFixture
{
protected:
    // A file with some bytes, last written at `when`.
    static void plant(const std::filesystem::path &path, std::chrono::system_clock::time_point when)
    {
        std::filesystem::create_directories(path.parent_path());
        FileIO::writeFile(path, Bytes{1, 2, 3});
        backdate(path, when);
    }

    // Makes `path` last written at `when`.
    static void backdate(const std::filesystem::path &path, std::chrono::system_clock::time_point when)
    {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch());
        const timeval times[2] = {{seconds.count(), 0}, {seconds.count(), 0}};
        ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
    }

    std::filesystem::path sealedFrame(const std::string &relativePath)
    {
        std::filesystem::path path = frameStore.fullPath(relativePath);
        path += ".enc";
        return path;
    }

    // Runs `deletion` in a child process over a connection of its own and
    // kills it `delay` after it started, as a kill -9 would.
    void killDuring(std::chrono::microseconds delay, const std::function<void(Database &)> &deletion)
    {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            Database store(root.path() / "db.sqlite", keys);
            deletion(store);
            ::_exit(0);
        }
        std::this_thread::sleep_for(delay);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
    }

    std::int64_t insertRecording(const std::string &audioPath, const std::string &status)
    {
        Statement insert(database, "INSERT INTO audioSegment (startTime, audioPath, duration, source, status) "
                                   "VALUES ('2025-03-07T10:00:00Z', ?, 60, 'meeting:mic', ?)");
        insert.bind(1, audioPath).bind(2, status);
        return insert.insert();
    }

    bool rowExists(const std::string &table, std::int64_t id)
    {
        return scalar("SELECT COUNT(*) FROM " + table + " WHERE id = " + std::to_string(id)) == 1;
    }

    const std::chrono::system_clock::time_point launchedAt = std::chrono::system_clock::now();
    const std::chrono::system_clock::time_point before = launchedAt - 1h;
    const std::chrono::system_clock::time_point after = launchedAt + 1s;
};

} // namespace

TEST_F(LeftoverSweepTest, LaunchRemovesWhatEarlierProcessesLeftAndKeepsEverythingElse)
{
    // What a kill during writes leaves, in every folder that is written.
    const std::vector<std::filesystem::path> temporary = {
        root.path() / ".encryption_key.tmp-0123456789ab",
        root.path() / "frames/2025/03/07/14-05-30-000.jpg.enc.tmp-a1b2c3d4e5f6",
        root.path() / "chunks/2025/03/07/14-05-30.mp4.enc.tmp-00ff00ff00ff",
        root.path() / "audio/2025/03/07/meeting-14-00-00-mic.m4a.enc.tmp-abcdefabcdef",
    };
    for (const auto &path : temporary)
        plant(path, before);
    // A sealed frame whose row was never inserted, one whose row names it, and the
    // image of a frame already packed into a chunk.
    const std::string unnamed = "2025/03/07/14-06-00-000.jpg";
    plant(sealedFrame(unnamed), before);
    const std::int64_t named = insertFrame(startTime, 64, 48);
    const std::int64_t packedFrame = insertFrame(startTime + 5s, 64, 48);
    const std::int64_t chunk = database.insertVideoChunk(startTime, startTime, "2025/03/07/14-05-35.mp4", 1);
    ASSERT_EQ(database.assignFrameToChunk(packedFrame, chunk, 0), 1);
    const auto imageOf = [this](std::int64_t id) {
        Statement query(database, "SELECT imagePath FROM frame WHERE id = ?");
        query.bind(1, id);
        return query.next() ? query.columnText(0) : std::string();
    };
    // What this process is writing right now, and files that are not leftovers.
    const std::filesystem::path fresh = root.path() / "frames/2025/03/07/14-07-00-000.jpg.enc.tmp-0a0b0c0d0e0f";
    const std::string freshUnnamed = "2025/03/07/14-07-05-000.jpg";
    plant(fresh, after);
    plant(sealedFrame(freshUnnamed), after);
    // A sealed chunk whose row was never inserted: its frames still have their images.
    const std::filesystem::path unnamedChunk = root.path() / "chunks/2025/03/07/14-05-30.mp4.enc";
    plant(unnamedChunk, before);
    const std::filesystem::path namedChunk = root.path() / "chunks/2025/03/07/14-05-35.mp4.enc";
    plant(namedChunk, before);
    const std::vector<std::filesystem::path> kept = {
        namedChunk,
        root.path() / "frames/2025/03/07/notes.tmp-xyz",
        root.path() / "frames/2025/03/07/14-08-00-000.jpg.enc.tmp-12345",
    };
    for (const auto &path : kept)
        plant(path, before);
    ConsoleCapture console;

    const LeftoverSweep::Counts counts = LeftoverSweep::sweepAtLaunch(root.path(), database, frameStore, launchedAt);

    EXPECT_EQ(counts.temporaryFiles, 4);
    EXPECT_EQ(counts.unnamedFrames, 1);
    EXPECT_EQ(counts.packedFrameImages, 1);
    EXPECT_EQ(counts.unnamedChunks, 1);
    EXPECT_FALSE(FileIO::exists(unnamedChunk));
    for (const auto &path : temporary)
        EXPECT_FALSE(FileIO::exists(path)) << path;
    EXPECT_FALSE(frameStore.imageExists(unnamed));
    EXPECT_FALSE(frameStore.imageExists(imageOf(packedFrame)));
    EXPECT_TRUE(frameStore.imageExists(imageOf(named)));
    EXPECT_TRUE(FileIO::exists(fresh));
    EXPECT_TRUE(frameStore.imageExists(freshUnnamed));
    for (const auto &path : kept)
        EXPECT_TRUE(FileIO::exists(path)) << path;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM frame"), 2);
}

// Leftovers are counted per file, whatever names each has and whichever the
// listing gives first: frames and chunks with both their plain and their
// sealed names, and a recording's track with one name, each count once.
TEST_F(LeftoverSweepTest, LeftoversWithBothNamesAreCountedOncePerFile)
{
    for (int second = 0; second < 6; ++second) {
        const std::string frame = "2025/03/07/14-06-0" + std::to_string(second) + "-000.jpg";
        plant(frameStore.fullPath(frame), before);
        plant(sealedFrame(frame), before);
    }
    for (const char *chunk : {"10-00-00.mp4", "10-00-00.mp4.enc", "10-00-10.mp4.enc", "10-00-10.mp4"})
        plant(root.path() / "chunks/2025/03/07" / chunk, before);
    plant(root.path() / "audio/2025/03/07/meeting-14-00-00-mic.m4a", before);

    LoggedLines log;
    const LeftoverSweep::Counts counts = LeftoverSweep::sweepAtLaunch(root.path(), database, frameStore, launchedAt);

    EXPECT_EQ(counts.unnamedFrames, 6);
    EXPECT_EQ(counts.unnamedChunks, 2);
    EXPECT_EQ(counts.unownedAudio, 1);
    EXPECT_EQ(log.linesStartingWith("Storage: launch sweep removed 0 temporary files, 6 frame files without a row").size(),
              1u)
        << ::testing::PrintToString(log.lines());
}

TEST_F(LeftoverSweepTest, FrameFilesAreKeptWhileTheStoreCannotAnswer)
{
    const std::string unnamed = "2025/03/07/14-06-00-000.jpg";
    plant(sealedFrame(unnamed), before);
    plant(root.path() / "audio/2025/03/07/meeting-14-00-00-mic.m4a", before);
    EncryptionKeyManager otherKeys(root.path() / "other");
    std::filesystem::create_directories(root.path() / "other");
    FileIO::writeFile(root.path() / "other/.encryption_key", Bytes(32, 7));
    Database locked(root.path() / "db.sqlite", otherKeys);
    ASSERT_FALSE(locked.isOpen());

    const LeftoverSweep::Counts counts = LeftoverSweep::sweepAtLaunch(root.path(), locked, frameStore, launchedAt);

    EXPECT_EQ(counts.unnamedFrames, 0);
    EXPECT_TRUE(frameStore.imageExists(unnamed));
    EXPECT_EQ(counts.unownedAudio, 0);
    EXPECT_TRUE(FileIO::exists(root.path() / "audio/2025/03/07/meeting-14-00-00-mic.m4a"));
}

// Plain audio that no recording names (an import or a start killed midway) goes;
// the tracks of recordings, sealed files, newer files and other files stay, also
// when the rows name them under a data root that has moved since.
TEST_F(LeftoverSweepTest, PlainAudioWithoutARecordingGoesAndRecordingsKeepTheirTracks)
{
    const std::filesystem::path day = root.path() / "audio/2025/03/07";
    const std::filesystem::path unowned[] = {day / "imported-14-05-09.wav", day / "meeting-14-00-00-mic.m4a",
                                              day / "meeting-14-00-00-system.m4a"};
    const std::filesystem::path owned[] = {day / "meeting-15-00-00-mic.m4a", day / "meeting-15-00-00-system.m4a",
                                            day / "imported-16-00-00.mp3"};
    const std::filesystem::path others[] = {day / "imported-14-05-09.wav.enc", day / "notes.txt"};
    for (const auto &path : unowned)
        plant(path, before);
    for (const auto &path : owned)
        plant(path, before);
    for (const auto &path : others)
        plant(path, before);
    const std::filesystem::path fresh = day / "meeting-17-00-00-mic.m4a";
    plant(fresh, after);
    for (const char *name : {"meeting-15-00-00-mic.m4a", "imported-16-00-00.mp3"}) {
        AudioSegmentRecord row;
        row.startTime = "2025-03-07T15:00:00Z";
        row.audioPath = std::string("/moved/data/audio/2025/03/07/") + name;
        row.source = "meeting:both:speakers";
        ASSERT_GT(database.insertAudioSegment(row), 0);
    }

    const LeftoverSweep::Counts counts = LeftoverSweep::sweepAtLaunch(root.path(), database, frameStore, launchedAt);

    EXPECT_EQ(counts.unownedAudio, 3);
    for (const auto &path : unowned)
        EXPECT_FALSE(FileIO::exists(path)) << path;
    for (const auto &path : owned)
        EXPECT_TRUE(FileIO::exists(path)) << path;
    for (const auto &path : others)
        EXPECT_TRUE(FileIO::exists(path)) << path;
    EXPECT_TRUE(FileIO::exists(fresh));
}

TEST_F(LeftoverSweepTest, ADeletionCutShortIsFinishedByTheNextStartAndNothingElseGoes)
{
    using Date = std::chrono::system_clock::time_point;
    struct Deletion
    {
        const char *name;
        bool everything;
        std::function<void(Database &, std::int64_t recording, Date from, Date to)> run;
    };
    const std::vector<Deletion> deletions = {
        {"delete range", false,
         [this](Database &store, std::int64_t, Date from, Date to) {
             RecordingPurger::deleteScreenRecordings(from, to, store, frameStore, root.path() / "chunks");
         }},
        {"delete recording", false,
         [](Database &store, std::int64_t recording, Date, Date) { store.deleteAudioSegment(recording); }},
        // Its rows and the note are one transaction; the media folders are emptied after it.
        {"delete all", true, [](Database &store, std::int64_t, Date, Date) { store.deleteAllContent(); }},
    };
    // From before the deletion starts to after it has finished.
    const std::chrono::microseconds instants[] = {0us, 300us, 1000us, 3000us, 10000us, 100000us, 2000000us};
    int round = 0;
    for (const Deletion &deletion : deletions) {
        for (const std::chrono::microseconds instant : instants) {
            SCOPED_TRACE(std::string(deletion.name) + " killed after " + std::to_string(instant.count()) + " us");
            ++round;
            const Date from = startTime + std::chrono::hours(24 * round);
            // The frames folder of the day they were captured on.
            const std::string day = "2025/03/" + std::string(7 + round < 10 ? "0" : "") + std::to_string(7 + round);
            // Frames of the range with their sealed images, a chunk of the range,
            // and a frame outside it.
            std::vector<std::pair<std::int64_t, std::string>> frames;
            for (int i = 0; i <= 30; ++i) {
                char name[32];
                std::snprintf(name, sizeof name, "/10-%02d-%02d-000.jpg", i / 12, (5 * i) % 60);
                const std::string image = day + name;
                const Date capturedAt = i < 30 ? from + std::chrono::seconds(5 * i) : from - 1h;
                Statement insert(database, "INSERT INTO frame (createdAt, imagePath, width, height, ocrStatus) "
                                           "VALUES (?, ?, 64, 48, 'done')");
                insert.bind(1, TimeFormatting::iso8601(capturedAt)).bind(2, image);
                frames.emplace_back(insert.insert(), image);
                plant(sealedFrame(image), before);
            }
            const Date to = from + 10min;
            const std::string chunkPath = day + "/10-01-00.mp4";
            const std::int64_t chunk = database.insertVideoChunk(from + 1min, from + 2min, chunkPath, 1);
            const std::filesystem::path chunkFile = root.path() / "chunks" / (chunkPath + ".enc");
            plant(chunkFile, before);
            // A finished recording, one under repair (its row says "recording"), and
            // a sealed track whose row was never saved.
            const std::filesystem::path audio = root.path() / "audio" / day;
            const std::int64_t recording = insertRecording((audio / "meeting-10-00-00-mic.m4a").string(), "completed");
            const std::filesystem::path recordingFiles[] = {audio / "meeting-10-00-00-mic.m4a.enc",
                                                            audio / "meeting-10-00-00-system.m4a.enc"};
            const std::int64_t repaired = insertRecording((audio / "meeting-11-00-00-mic.m4a").string(), "recording");
            const std::filesystem::path repairedFile = audio / "meeting-11-00-00-mic.m4a.enc";
            const std::filesystem::path rowless = audio / "meeting-12-00-00-mic.m4a.enc";
            for (const auto &path : {recordingFiles[0], recordingFiles[1], repairedFile, rowless})
                plant(path, before);

            killDuring(instant, [&](Database &store) { deletion.run(store, recording, from, to); });
            LeftoverSweep::sweepAtLaunch(root.path(), database, frameStore, std::chrono::system_clock::now());

            // Whatever the instant: a file goes exactly when its row went.
            for (std::size_t i = 0; i < frames.size(); ++i)
                EXPECT_EQ(rowExists("frame", frames[i].first), FileIO::exists(sealedFrame(frames[i].second))) << i;
            EXPECT_EQ(rowExists("videoChunk", chunk), FileIO::exists(chunkFile));
            for (const auto &path : recordingFiles)
                EXPECT_EQ(rowExists("audioSegment", recording), FileIO::exists(path)) << path;
            EXPECT_EQ(scalar("SELECT COUNT(*) FROM pendingDeletion"), 0);
            if (deletion.everything) {
                EXPECT_EQ(rowExists("audioSegment", repaired), FileIO::exists(repairedFile));
                EXPECT_EQ(rowExists("audioSegment", repaired), FileIO::exists(rowless));
                continue;
            }
            // What the deletion did not name stays.
            EXPECT_TRUE(rowExists("frame", frames.back().first));
            EXPECT_TRUE(FileIO::exists(sealedFrame(frames.back().second)));
            EXPECT_TRUE(rowExists("audioSegment", repaired));
            EXPECT_TRUE(FileIO::exists(repairedFile));
            EXPECT_TRUE(FileIO::exists(rowless));
        }
    }
}

// A Delete All whose note was never forgotten, then more recording, then a
// start: the note removes what was written before its moment and no row names,
// and what came later stays. A noted chunk or recording whose name a row has
// taken again keeps its file.
TEST_F(LeftoverSweepTest, ALingeringNoteKeepsWhatWasRecordedAfterItAndWhatARowNames)
{
    const std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
    const std::chrono::system_clock::time_point later = now + 30min;
    const std::filesystem::path day = "2025/03/07";
    const std::vector<std::filesystem::path> deleted = {
        root.path() / "frames" / day / "09-00-00-000.jpg.enc", root.path() / "chunks" / day / "09-00-00.mp4.enc",
        root.path() / "chunks" / day / "09-05-00_1.mp4.enc", root.path() / "audio" / day / "meeting-09-00-00-mic.m4a.enc"};
    for (const auto &path : deleted)
        plant(path, now - 2h);
    ASSERT_TRUE(database.deleteAllContent());

    // Recorded after the deletion: rows that name their files, and a sealed
    // track of a recording whose row was never written.
    const std::int64_t frame = insertFrame(startTime, 64, 48);
    Statement image(database, "SELECT imagePath FROM frame WHERE id = ?");
    image.bind(1, frame);
    ASSERT_TRUE(image.next());
    const std::filesystem::path frameFile = sealedFrame(image.columnText(0));
    const std::string chunkPath = (day / "10-00-00.mp4").string();
    ASSERT_GT(database.insertVideoChunk(startTime, startTime, chunkPath, 1), 0);
    const std::filesystem::path recording = root.path() / "audio" / day / "meeting-10-00-00-mic.m4a";
    ASSERT_GT(insertRecording(recording.string(), "completed"), 0);
    const std::vector<std::filesystem::path> kept = {
        frameFile, root.path() / "chunks" / (chunkPath + ".enc"), recording.string() + ".enc",
        root.path() / "audio" / day / "meeting-10-00-00-system.m4a.enc",
        root.path() / "audio" / day / "meeting-11-00-00-mic.m4a.enc"};
    for (const auto &path : kept)
        plant(path, later);
    // Deletions noted earlier whose names rows have taken again.
    Statement note(database, "INSERT INTO pendingDeletion (kind, path) VALUES (?, ?)");
    for (const auto &[kind, path] : {std::pair<const char *, std::string>{"chunk", chunkPath},
                                     {"audio", "/old/root/audio/2025/03/07/meeting-10-00-00-mic.m4a"}}) {
        note.reset();
        note.bind(1, kind).bind(2, path);
        ASSERT_TRUE(note.run());
    }

    const LeftoverSweep::Counts counts = LeftoverSweep::sweepAtLaunch(root.path(), database, frameStore, now + 1h);

    EXPECT_EQ(counts.notedDeletions.removed, int(deleted.size()));
    for (const auto &path : deleted)
        EXPECT_FALSE(FileIO::exists(path)) << path;
    for (const auto &path : kept)
        EXPECT_TRUE(FileIO::exists(path)) << path;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM pendingDeletion"), 0);
}

// Only the names Lumora writes go from the media folders: a file the user
// keeps there stays, though no row names it.
TEST_F(LeftoverSweepTest, FilesOfOtherNamesStayInTheMediaFolders)
{
    const std::vector<std::filesystem::path> others = {
        root.path() / "chunks/2025/03/07/holiday.mp4", root.path() / "chunks/2025/03/07/notes.txt",
        root.path() / "chunks/2025/03/07/14-05-30_x.mp4.enc", root.path() / "frames/2025/03/07/scan.jpg.enc",
        root.path() / "audio/2025/03/07/interview.m4a", root.path() / "audio/loose/meeting-09-00-00-mic.m4a"};
    for (const auto &path : others)
        plant(path, before);
    const std::vector<std::filesystem::path> leftovers = {root.path() / "chunks/2025/03/07/14-05-30_2.mp4.enc",
                                                          root.path() / "frames/2025/03/07/14-05-30-120.jpg.enc"};
    for (const auto &path : leftovers)
        plant(path, before);
    ASSERT_TRUE(database.deleteAllContent()); // a note of everything, left unfinished

    LeftoverSweep::sweepAtLaunch(root.path(), database, frameStore, launchedAt);

    for (const auto &path : others)
        EXPECT_TRUE(FileIO::exists(path)) << path;
    for (const auto &path : leftovers)
        EXPECT_FALSE(FileIO::exists(path)) << path;
}

// The user's files in the media folders stay through every removal a start
// makes, under names close to Lumora's and when a note names them; what
// Lumora's writers wrote and nothing names goes.
TEST_F(LeftoverSweepTest, TheUsersFilesStayAndOnlyWhatLumorasWritersWroteGoes)
{
    const std::filesystem::path audio = root.path() / "audio/2025/03/07";
    const std::vector<std::filesystem::path> users = {
        audio / "meeting-notes.txt",
        audio / "imported-photos.zip",
        audio / "meeting-agenda.m4a.enc",
        audio / "meeting-agenda.m4a",
        audio / "imported-photos.zip.enc",
        audio / "meeting-14-00-00-mic.wav",
        root.path() / "frames/2025/03/07/photo.jpg",
        root.path() / "frames/2025/03/07/10-00-00-000.JPG",
        root.path() / "frames/2025/03/07/10-00-00-000.jpg.enc.tmp-12345",
        root.path() / "chunks/2025/03/07/holiday.mp4",
        root.path() / "chunks/2025/03/07/holiday.mp4.enc",
    };
    for (const auto &path : users)
        plant(path, before);
    // What the writers wrote before a kill, with no row: a frame, two chunks
    // of one second, and the recorder's and the import's tracks.
    const std::optional<std::string> frame = frameStore.saveFrame(framePicture(64, 48, 0), startTime);
    ASSERT_TRUE(frame);
    const std::vector<ChunkManager::Frame> pictures = storeFrames(2, 64, 48);
    const std::optional<std::string> chunk = chunkManager.encodeFramesToChunk(pictures, startTime);
    const std::optional<std::string> sameSecond = chunkManager.encodeFramesToChunk(pictures, startTime);
    ASSERT_TRUE(chunk && sameSecond);
    std::vector<std::filesystem::path> lumoras = {
        sealedFrame(*frame), root.path() / "chunks" / (*chunk + ".enc"), root.path() / "chunks" / (*sameSecond + ".enc")};
    for (const char *track : {"meeting-14-00-00-mic.m4a.enc", "meeting-14-00-00-2-system.m4a.enc",
                              "imported-14-05-09.MP3.enc", "meeting-14-10-00-mic.m4a"}) {
        plant(audio / track, before);
        lumoras.push_back(audio / track);
    }
    for (const auto &path : lumoras)
        backdate(path, before);
    // Deletions noted and not finished: everything, and rows that named the user's files.
    ASSERT_TRUE(database.deleteAllContent());
    Statement note(database, "INSERT INTO pendingDeletion (kind, path) VALUES (?, ?)");
    for (const auto &[kind, path] : {std::pair<const char *, std::string>{"audio", (audio / "meeting-agenda.m4a").string()},
                                     {"frame", "2025/03/07/photo.jpg"},
                                     {"chunk", "2025/03/07/holiday.mp4"}}) {
        note.reset();
        note.bind(1, kind).bind(2, path);
        ASSERT_TRUE(note.run());
    }

    LeftoverSweep::sweepAtLaunch(root.path(), database, frameStore, launchedAt);

    for (const auto &path : users)
        EXPECT_TRUE(FileIO::exists(path)) << path;
    for (const auto &path : lumoras)
        EXPECT_FALSE(FileIO::exists(path)) << path;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM pendingDeletion"), 0);
}

// A file the sweep listed goes only while its name still leads to it: a
// second name of a file outside the data root, put in its place between the
// listing and the removal (while the sweep asks the store about the chunk),
// stays, and so do the outside file and the file that was moved away.
TEST_F(LeftoverSweepTest, AFileSwappedAfterItWasListedStays)
{
    const std::filesystem::path chunk = root.path() / "chunks/2025/03/07/14-05-30.mp4.enc";
    const std::filesystem::path moved = root.path() / "chunks/2025/03/07/moved.mp4";
    plant(chunk, before);
    TemporaryDirectory home;
    const std::filesystem::path outside = home.path() / "the user's film.mp4";
    FileIO::writeFile(outside, bytesOf("the user's film"));

    bool swapped = false;
    std::function<void()> swap = [&] {
        if (swapped)
            return;
        std::filesystem::rename(chunk, moved);
        std::filesystem::create_hard_link(outside, chunk);
        swapped = true;
    };
    sqlite3_trace_v2(
        DatabaseTestAccess::connection(database), SQLITE_TRACE_STMT,
        [](unsigned, void *context, void *statement, void *) {
            const std::string sql = sqlite3_sql(static_cast<sqlite3_stmt *>(statement));
            if (sql.find("FROM videoChunk WHERE chunkPath") != std::string::npos)
                (*static_cast<std::function<void()> *>(context))();
            return 0;
        },
        &swap);

    LeftoverSweep::sweepAtLaunch(root.path(), database, frameStore, launchedAt);
    sqlite3_trace_v2(DatabaseTestAccess::connection(database), 0, nullptr, nullptr);

    ASSERT_TRUE(swapped);
    EXPECT_TRUE(FileIO::exists(chunk) && std::filesystem::equivalent(chunk, outside));
    EXPECT_EQ(std::filesystem::hard_link_count(outside), 2u);
    EXPECT_EQ(FileIO::readFile(outside, UINT64_MAX), bytesOf("the user's film"));
    EXPECT_EQ(FileIO::readFile(moved, UINT64_MAX), (Bytes{1, 2, 3}));
}

// A recording's sealed track that the system will not let go (an immutable
// file) keeps its deletion noted: each start tries again and says what
// stayed, and the first start at which it can go removes it and finishes the
// note. The track beside it goes at once.
TEST_F(LeftoverSweepTest, ATrackThatCouldNotBeRemovedStaysNotedUntilAStartRemovesIt)
{
    const std::filesystem::path day = root.path() / "audio/2025/03/07";
    const std::filesystem::path mic = day / "meeting-10-00-00-mic.m4a.enc";
    const std::filesystem::path system = day / "meeting-10-00-00-system.m4a.enc";
    plant(mic, before);
    plant(system, before);
    const std::int64_t recording = insertRecording((day / "meeting-10-00-00-mic.m4a").string(), "completed");
    UnremovableFile held(mic);
    if (!held.isHeld())
        GTEST_SKIP() << held.why();

    {
        ConsoleCapture console;
        EXPECT_FALSE(database.deleteAudioSegment(recording));
        EXPECT_TRUE(console.contains("Database: Deleted the rows of audio segment " + std::to_string(recording) +
                                     " but not all its files: 1 of Lumora's files could not be removed (" +
                                     mic.string() + " cannot be removed: " + std::strerror(EPERM) +
                                     "); the next start tries again"))
            << ::testing::PrintToString(console.lines());
    }
    EXPECT_FALSE(rowExists("audioSegment", recording));
    EXPECT_FALSE(FileIO::exists(system));
    EXPECT_TRUE(FileIO::exists(mic));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM pendingDeletion WHERE kind = 'audio'"), 1);

    // The first start cannot remove it either, keeps the note and says so.
    {
        LoggedLines log;
        const LeftoverSweep::Counts counts = LeftoverSweep::sweepAtLaunch(root.path(), database, frameStore, launchedAt);
        EXPECT_EQ(counts.notedDeletions.removed, 0);
        EXPECT_EQ(counts.notedDeletions.ownLeft, 1);
        EXPECT_EQ(log.linesStartingWith("Storage: launch sweep removed").size(), 1u);
        for (const std::string &line : log.linesStartingWith("Storage: launch sweep removed"))
            EXPECT_TRUE(line.ends_with("; 1 of Lumora's files of unfinished deletions could not be removed (" +
                                       mic.string() + " cannot be removed: " + std::strerror(EPERM) +
                                       "), tried again at the next start"))
                << line;
    }
    EXPECT_TRUE(FileIO::exists(mic));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM pendingDeletion WHERE kind = 'audio'"), 1);

    // The next start, with the track removable again, removes it and finishes the note.
    held.release();
    const LeftoverSweep::Counts counts = LeftoverSweep::sweepAtLaunch(root.path(), database, frameStore, launchedAt);
    EXPECT_EQ(counts.notedDeletions.removed, 1);
    EXPECT_EQ(counts.notedDeletions.ownLeft, 0);
    EXPECT_FALSE(FileIO::exists(mic));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM pendingDeletion"), 0);
}
