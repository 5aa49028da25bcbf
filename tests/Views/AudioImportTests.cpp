#include "SuperUserFixture.h"

#include "App/NotificationCenter.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Media/AudioFileInfo.h"
#include "Security/MediaFileNames.h"
#include "Support/AudioSignal.h"
#include "Support/FolderState.h"
#include "Support/TestSupport.h"

#include <QSignalSpy>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

class AudioImport : public SuperUserFixture
{
protected:
    AudioImport()
    {
        QObject::connect(&NotificationCenter::shared(), &NotificationCenter::posted, &listener,
                         [this](const QString &name) { posted.push_back(name.toStdString()); });
    }

    // An audio file made by the ffmpeg command in the test's own folder.
    fs::path audioFile(const std::string &name, double seconds, const std::string &options)
    {
        const fs::path path = sources.path() / name;
        EXPECT_TRUE(AudioSignal::makeFile(path, "sine=frequency=440:duration=" + std::to_string(seconds), options));
        return path;
    }

    bool importAndWait(const fs::path &file)
    {
        model->importAudio(file);
        return waitUntil([&] { return !model->isImportingAudio(); });
    }

    // Every regular file below the data root's "audio" folder.
    std::vector<fs::path> storedAudio() const
    {
        std::vector<fs::path> files;
        if (fs::exists(root.path() / "audio"))
            for (const auto &entry : fs::recursive_directory_iterator(root.path() / "audio"))
                if (entry.is_regular_file())
                    files.push_back(entry.path());
        return files;
    }

    TemporaryDirectory sources;
    QObject listener;
    std::vector<std::string> posted;
};

TEST_F(AudioImport, AnMp3BecomesASealedCompletedMeetingQueuedForTranscription)
{
    const fs::path source = audioFile("call.MP3", 65.9, "-ac 1 -ar 44100 -c:a libmp3lame -f mp3");
    const std::optional<double> measured = AudioFileInfo::duration(source);
    ASSERT_TRUE(measured);
    ASSERT_NEAR(*measured, 65.9, 0.05);

    model->importAudio(source);
    EXPECT_EQ(model->importStatus(), "Importing call.MP3...");
    EXPECT_TRUE(model->isImportingAudio());
    ASSERT_TRUE(waitUntil([&] { return !model->isImportingAudio(); }));

    EXPECT_EQ(model->importStatus(), "Imported (65s). Transcription queued.");
    const fs::path plain = root.path() / "audio/2025/03/03/imported-14-05-09.MP3";
    EXPECT_EQ(storedAudio(), std::vector<fs::path>{fs::path(plain.string() + ".enc")});
    EXPECT_EQ(encryptor.decrypt(FileIO::readFile(plain.string() + ".enc", UINT64_MAX)), FileIO::readFile(source, UINT64_MAX));

    ASSERT_EQ(model->meetings().size(), 1u);
    const AudioSegmentRecord row = model->meetings()[0];
    EXPECT_EQ(row.audioPath, plain.string());
    EXPECT_EQ(row.source, "imported");
    EXPECT_EQ(row.meetingApp, "Imported Audio");
    EXPECT_EQ(row.status, "completed");
    EXPECT_TRUE(row.isMeeting);
    EXPECT_EQ(row.duration, *measured);
    EXPECT_EQ(row.startTime, "2025-03-03T13:05:09Z");
    EXPECT_EQ(row.endTime, "2025-03-03T13:06:14Z");

    EXPECT_EQ(scalar("SELECT COUNT(*) FROM transcriptionJob"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM transcriptionJob WHERE status = 'pending' AND audioSegmentId = " +
                     std::to_string(row.id) + " AND modelId IS NULL AND speakerMode IS NULL"),
              1);
    EXPECT_EQ(queue.pendingJobCount(), 1);
    EXPECT_EQ(posted, std::vector<std::string>{"com.lumora.meetingListChanged"});
}

TEST_F(AudioImport, AFileWithoutExtensionIsCalledM4a)
{
    ASSERT_TRUE(importAndWait(audioFile("voice memo", 2, "-c:a pcm_s16le -f wav")));
    EXPECT_EQ(model->importStatus(), "Imported (2s). Transcription queued.");
    EXPECT_EQ(storedAudio(), std::vector<fs::path>{root.path() / "audio/2025/03/03/imported-14-05-09.m4a.enc"});
}

// What the import writes, and what it names in the row, is Lumora's own by
// the one grammar the deletions and the launch sweep go by.
TEST_F(AudioImport, TheImportsNamesAreLumorasOwn)
{
    using MediaFileNames::Folder;
    for (const char *source : {"call.MP3", "voice memo", "talk.enc"})
        ASSERT_TRUE(importAndWait(audioFile(source, 2, "-c:a pcm_s16le -f wav"))) << source;
    const fs::path audio = root.path() / "audio";
    const std::vector<fs::path> stored = storedAudio();
    EXPECT_EQ(stored.size(), 3u);
    for (const fs::path &file : stored)
        EXPECT_TRUE(MediaFileNames::isOwnFile(Folder::audio, file.lexically_relative(audio))) << file;
    ASSERT_EQ(model->meetings().size(), 3u);
    for (const AudioSegmentRecord &row : model->meetings())
        EXPECT_TRUE(MediaFileNames::isOwnFile(Folder::audio, fs::path(row.audioPath).lexically_relative(audio)))
            << row.audioPath;
}

TEST_F(AudioImport, TheStatusLineSaysHowTheTranscriptionEnded)
{
    struct Case
    {
        bool completed;
        std::string status;
    };
    for (const Case &c : {Case{true, "Imported (2s). Transcribed."}, Case{false, "Imported (2s). Transcription failed."}}) {
        clock.advance(std::chrono::minutes(1)); // each import a file name of its own
        ASSERT_TRUE(importAndWait(audioFile("call.wav", 2, "-c:a pcm_s16le")));
        ASSERT_EQ(model->importStatus(), "Imported (2s). Transcription queued.");
        const std::int64_t imported = std::max_element(model->meetings().begin(), model->meetings().end(),
                                                       [](const auto &a, const auto &b) { return a.id < b.id; })
                                          ->id;
        // The queue's end of another recording's job leaves the line alone.
        emit queue.jobFinished(imported + 1000, c.completed);
        EXPECT_EQ(model->importStatus(), "Imported (2s). Transcription queued.");
        emit queue.jobFinished(imported, c.completed);
        EXPECT_EQ(model->importStatus(), c.status);
        // A later job of the same recording (a re-generation) is not the import's.
        emit queue.jobFinished(imported, !c.completed);
        EXPECT_EQ(model->importStatus(), c.status);
    }
}

// The status line speaks of the imported recording only while it exists: a
// deletion of another recording leaves it, one of the import clears it, before
// and after its transcription ended.
TEST_F(AudioImport, TheStatusLineGoesWithTheImportedRecording)
{
    for (const bool transcribed : {false, true}) {
        SCOPED_TRACE(transcribed ? "transcribed" : "queued");
        clock.advance(std::chrono::minutes(1));
        ASSERT_TRUE(importAndWait(audioFile("call.wav", 2, "-c:a pcm_s16le")));
        const std::int64_t imported = std::max_element(model->meetings().begin(), model->meetings().end(),
                                                       [](const auto &a, const auto &b) { return a.id < b.id; })
                                          ->id;
        if (transcribed)
            emit queue.jobFinished(imported, true);
        const std::string line = model->importStatus();
        const std::int64_t other = meeting("2025-03-01T10:00:00Z");

        ASSERT_FALSE(db.deleteAudioSegment(other));
        NotificationCenter::shared().post(recordedDataDeleted);
        EXPECT_EQ(model->importStatus(), line);

        ASSERT_FALSE(db.deleteAudioSegment(imported));
        NotificationCenter::shared().post(recordedDataDeleted);
        EXPECT_EQ(model->importStatus(), "");
        EXPECT_TRUE(std::none_of(model->meetings().begin(), model->meetings().end(),
                                 [&](const AudioSegmentRecord &m) { return m.id == imported; }));
    }
}

TEST_F(AudioImport, WhatIsNotAudioOfASecondLeavesNothing)
{
    const fs::path notes = sources.path() / "notes.txt";
    FileIO::writeFile(notes, Bytes{'h', 'e', 'l', 'l', 'o', '\n'});
    const fs::path empty = sources.path() / "empty.wav";
    FileIO::writeFile(empty, Bytes{});
    // Two gigabytes that are not audio, with an audio name: probed within bounds, not read whole.
    const fs::path large = sources.path() / "large.mp3";
    {
        std::ofstream sparse(large, std::ios::binary);
        sparse.seekp((std::int64_t(2) << 30) - 1);
        sparse.put('\0');
    }
    const fs::path cases[] = {audioFile("short.wav", 0.6, "-c:a pcm_s16le"), notes, empty, large};
    for (const fs::path &file : cases) {
        ASSERT_TRUE(importAndWait(file));
        EXPECT_EQ(model->importStatus(), "Import failed: Could not read audio, or it is shorter than 1 second")
            << file;
        EXPECT_TRUE(storedAudio().empty()) << file;
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audioSegment"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM transcriptionJob"), 0);
    EXPECT_TRUE(posted.empty());
}

TEST_F(AudioImport, ASecondImportWhileOneRunsChangesNothing)
{
    const fs::path first = audioFile("first.wav", 2, "-c:a pcm_s16le");
    const fs::path second = audioFile("second.wav", 3, "-c:a pcm_s16le");
    model->importAudio(first);
    QSignalSpy statusSpy(model.get(), &SuperUserViewModel::importStatusChanged);
    model->importAudio(second);
    EXPECT_EQ(statusSpy.count(), 0);
    EXPECT_EQ(model->importStatus(), "Importing first.wav...");
    ASSERT_TRUE(waitUntil([&] { return !model->isImportingAudio(); }));
    EXPECT_EQ(model->importStatus(), "Imported (2s). Transcription queued.");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audioSegment"), 1);
    EXPECT_EQ(storedAudio().size(), 1u);
}

TEST_F(AudioImport, AFailingCompletionIsAFailureThatLeavesNothing)
{
    ASSERT_TRUE(db.execute("CREATE TRIGGER refuseCompletion BEFORE UPDATE ON audioSegment "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    ASSERT_TRUE(importAndWait(audioFile("call.wav", 2, "-c:a pcm_s16le")));
    EXPECT_EQ(model->importStatus(), "Import failed: Failed to create database record");
    EXPECT_TRUE(storedAudio().empty());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audioSegment"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM transcriptionJob"), 0);
    EXPECT_TRUE(posted.empty());
    EXPECT_TRUE(model->meetings().empty());
}

TEST_F(AudioImport, AFailingInsertLeavesNoSealedFile)
{
    ASSERT_TRUE(db.execute("CREATE TRIGGER refuseImport BEFORE INSERT ON audioSegment "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    ASSERT_TRUE(importAndWait(audioFile("call.wav", 2, "-c:a pcm_s16le")));
    EXPECT_EQ(model->importStatus(), "Import failed: Failed to create database record");
    EXPECT_TRUE(storedAudio().empty());
}

TEST_F(AudioImport, AnImportOfTheSameSecondNeverReplacesAnEarlierOne)
{
    const fs::path first = audioFile("a.wav", 2, "-c:a pcm_s16le");
    ASSERT_TRUE(importAndWait(first));
    const fs::path sealed = root.path() / "audio/2025/03/03/imported-14-05-09.wav.enc";
    const Bytes before = FileIO::readFile(sealed, UINT64_MAX);

    ASSERT_TRUE(importAndWait(audioFile("b.wav", 3, "-c:a pcm_s16le")));
    EXPECT_TRUE(model->importStatus().starts_with("Import failed: ")) << model->importStatus();
    EXPECT_EQ(FileIO::readFile(sealed, UINT64_MAX), before);
    EXPECT_EQ(storedAudio().size(), 1u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audioSegment"), 1);
}

// The audio folder, the day folder or the sealed file's own name made a link
// to a folder or file outside the data root: the import fails, says why, and
// what the link leads to stays byte for byte and mode for mode as it was.
TEST_F(AudioImport, AnImportNeverWritesThroughALink)
{
    struct Case
    {
        const char *linked; // below the data root
        const char *said;   // in the failure
    };
    const Case cases[] = {
        {"audio", "could not be created: audio is a link, not a folder."},
        {"audio/2025/03/03", "could not be created: audio/2025/03/03 is a link, not a folder."},
        {"audio/2025/03/03/imported-14-05-09.wav.enc", "already exists."},
    };
    const fs::path source = audioFile("call.wav", 2, "-c:a pcm_s16le");
    for (const Case &test : cases) {
        SCOPED_TRACE(test.linked);
        TemporaryDirectory outside;
        fs::create_directories(outside.path() / "2025/03/03");
        FileIO::writeFile(outside.path() / "2025/03/03/imported-14-05-09.wav.enc", bytesOf("a user's file"), 0644);
        for (const char *folder : {".", "2025", "2025/03", "2025/03/03"})
            ASSERT_EQ(::chmod((outside.path() / folder).c_str(), 0755), 0);
        const fs::path place = root.path() / test.linked;
        fs::remove_all(root.path() / "audio");
        fs::create_directories(place.parent_path());
        const bool fileLink = fs::path(test.linked).extension() == ".enc";
        fs::create_symlink(fileLink ? outside.path() / "2025/03/03/imported-14-05-09.wav.enc" : outside.path(), place);
        const std::map<std::string, std::string> before = folderState(outside.path());

        ASSERT_TRUE(importAndWait(source));

        EXPECT_TRUE(model->importStatus().starts_with("Import failed: ")) << model->importStatus();
        EXPECT_TRUE(model->importStatus().ends_with(test.said)) << model->importStatus();
        EXPECT_EQ(folderState(outside.path()), before);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM audioSegment"), 0);
    }
}

TEST_F(AudioImport, WhatIsNotAPlainFileIsRefusedAtOnce)
{
    const fs::path pipe = sources.path() / "pipe.mp3";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const fs::path device = sources.path() / "zero.mp3";
    fs::create_symlink("/dev/zero", device);
    for (const fs::path &file : {pipe, device}) {
        // Opening either would block or never end: the import would not finish.
        ASSERT_TRUE(importAndWait(file));
        EXPECT_EQ(model->importStatus(), "Import failed: \"" + file.filename().string() +
                                             "\" couldn't be imported: it is not a regular file.");
        EXPECT_FALSE(model->isImportingAudio());
    }
    EXPECT_TRUE(storedAudio().empty());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audioSegment"), 0);
}

TEST_F(AudioImport, AMissingFileFailsWithoutLeftovers)
{
    ASSERT_TRUE(importAndWait(sources.path() / "gone.mp3"));
    EXPECT_TRUE(model->importStatus().starts_with("Import failed: \"gone.mp3\" couldn't be copied"))
        << model->importStatus();
    EXPECT_TRUE(storedAudio().empty());
}

TEST_F(AudioImport, AnImportFinishedAfterTheWindowClosedIsStillQueued)
{
    model->importAudio(audioFile("call.wav", 2, "-c:a pcm_s16le"));
    model.reset(); // waits for the file work
    ASSERT_TRUE(waitUntil([&] { return !posted.empty(); }));
    EXPECT_EQ(posted, std::vector<std::string>{"com.lumora.meetingListChanged"});
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM transcriptionJob WHERE status = 'pending'"), 1);
    EXPECT_EQ(text("SELECT status FROM audioSegment"), "completed");
}

} // namespace
