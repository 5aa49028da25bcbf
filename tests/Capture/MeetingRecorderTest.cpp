#include "Capture/MeetingAudioCaptureManager.h"
#include "Capture/MeetingAudioError.h"
#include "OCR/TranscriptionQueue.h"
#include "Platform/Core/FileDescriptor.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Core/UserDefaults.h"
#include "Security/EncryptionKeyManager.h"
#include "Security/FileEncryptor.h"
#include "Security/MediaFileNames.h"
#include "Storage/Database.h"
#include "Storage/TimeFormatting.h"
#include "Support/AudioSignal.h"
#include "Support/FolderState.h"
#include "Support/PaplayPlayer.h"
#include "Support/PulseAudioServer.h"
#include "Support/SealedTrack.h"
#include "Support/SmallFileSystem.h"
#include "Support/TestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <optional>
#include <set>

#include <fcntl.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string prefix = "MeetingAudioCaptureManager: ";

// The ManualClock's start, 2023-11-14 22:13:20 UTC, is 07:13:20 on the 15th in Tokyo.
const fs::path tokyoDay = "2023/11/15";

void runEvents(int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// The record streams (source outputs) on a sound server; -1 when it cannot be asked.
int recordStreams(const PulseAudioServer &server)
{
    QProcess pactl;
    pactl.start("pactl", {"--server=" + QString::fromStdString(server.address()), "list", "short", "source-outputs"});
    if (!pactl.waitForFinished(5000) || pactl.exitCode() != 0)
        return -1;
    return int(QString::fromUtf8(pactl.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts).size());
}

bool pactl(const PulseAudioServer &server, const QStringList &arguments)
{
    return QProcess::execute("pactl", QStringList{"--server=" + QString::fromStdString(server.address())} + arguments) ==
           0;
}

// Everything below `folder`, relative to it, folders ending in "/".
std::set<std::string> entriesBelow(const fs::path &folder)
{
    std::set<std::string> entries;
    std::error_code error;
    if (!fs::is_directory(folder, error))
        return entries;
    for (const auto &entry : fs::recursive_directory_iterator(folder))
        entries.insert(fs::relative(entry.path(), folder).string() + (entry.is_directory() ? "/" : ""));
    return entries;
}

class MeetingRecorderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_timeZone.emplace("TZ", "Asia/Tokyo");
        if (!server.isRunning())
            GTEST_SKIP() << server.error();
        if (!PaplayPlayer::isInstalled())
            GTEST_SKIP() << "paplay is not installed";
        ASSERT_TRUE(AudioSignal::makeFile(folder.path() / "440.wav", "sine=frequency=440:duration=30", "-ac 1 -ar 48000"));
        ASSERT_TRUE(
            AudioSignal::makeFile(folder.path() / "1000.wav", "sine=frequency=1000:duration=30", "-ac 1 -ar 48000"));
    }
    void TearDown() override { m_timeZone.reset(); }

    std::unique_ptr<MeetingAudioCaptureManager>
    makeRecorder(const PulseAudioServer &soundServer, Clock *recorderClock = nullptr,
                 std::function<void(const fs::path &track)> beforeTrackCreated = {})
    {
        MeetingAudioCaptureManager::Options options;
        options.store = [this] {
            return MeetingAudioCaptureManager::Store{&database, &queue, &encryptor, audioFolder()};
        };
        options.defaults = &defaults;
        options.clock = recorderClock ? recorderClock : &clock;
        options.isHeadphoneConnected = [this] { return headphones; };
        options.soundServer = soundServer.connectionOptions();
        options.beforeSystemTrackCloses = [this] {
            if (holdSystemClose)
                holdSystemClose->wait_for(10s);
        };
        options.beforeTrackCreated = std::move(beforeTrackCreated);
        return std::make_unique<MeetingAudioCaptureManager>(std::move(options));
    }

    fs::path audioFolder() const { return folder.path() / "audio"; }
    fs::path dayFolder() const { return audioFolder() / tokyoDay; }
    fs::path sealed(const fs::path &plain) const { return fs::path(plain.string() + ".enc"); }

    // The recorder's own lines since the last call.
    std::vector<std::string> recorderLines()
    {
        std::vector<std::string> lines;
        for (const std::string &line : console.linesStartingWith(prefix))
            lines.push_back(line.substr(prefix.size()));
        console.clear();
        return lines;
    }

    int argc = 1;
    char name[8] = "test";
    char *argv[2] = {name, nullptr};
    QCoreApplication application{argc, argv};
    PulseAudioServer server;
    TemporaryDirectory folder;
    EncryptionKeyManager keys{folder.path()};
    FileEncryptor encryptor{keys};
    Database database{folder.path() / "db.sqlite", keys};
    TranscriptionQueue queue{database};
    UserDefaults defaults{(folder.path() / "settings.ini").string()};
    ManualClock clock;
    bool headphones = false;
    std::optional<std::shared_future<void>> holdSystemClose;
    ConsoleCapture console;

private:
    std::optional<ScopedEnvironment> m_timeZone;
};

TEST_F(MeetingRecorderTest, TheSettingChoosesTheTracksTheRowAndTheLines)
{
    struct Case
    {
        std::optional<std::string> setting;
        bool headphones;
        bool mic, system;
        std::string source;
        std::vector<std::string> startLines;
    };
    const std::vector<Case> cases = {
        {std::nullopt, false, true, true, "meeting:both:speakers",
         {"Auto mode - recording both tracks (headphones: false)", "Starting meeting recording for Zoom (source: both)",
          "Recording started (mic + system)"}},
        {std::nullopt, true, true, true, "meeting:both:headphones",
         {"Auto mode - recording both tracks (headphones: true)", "Starting meeting recording for Zoom (source: both)",
          "Recording started (mic + system)"}},
        {"both", true, true, true, "meeting:both:headphones",
         {"Starting meeting recording for Zoom (source: both)", "Recording started (mic + system)"}},
        {"mic", false, true, false, "meeting:mic",
         {"Starting meeting recording for Zoom (source: mic)", "Recording started (mic)"}},
        {"system", false, false, true, "meeting:system",
         {"Starting meeting recording for Zoom (source: system)", "Recording started (system)"}},
        {"speakerphone", false, false, false, "meeting:speakerphone",
         {"Starting meeting recording for Zoom (source: speakerphone)", "Recording started ()"}},
    };
    PaplayPlayer microphone(folder.path() / "440.wav", "mic_sink");
    PaplayPlayer meeting(folder.path() / "1000.wav", "meeting_sink");
    auto recorder = makeRecorder(server);

    int caseNumber = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setting.value_or("(absent)") + (c.headphones ? " with headphones" : ""));
        // Each case starts 100 seconds after the previous one: 07:13:20, 07:15:00, ...
        const auto startTime = ManualClock().now() + std::chrono::seconds(100 * caseNumber++);
        clock.advance(startTime - clock.now());
        const std::time_t local = std::chrono::system_clock::to_time_t(startTime) + 9 * 3600;
        char stem[32];
        std::strftime(stem, sizeof stem, "meeting-%H-%M-%S", std::gmtime(&local));
        const fs::path micPath = dayFolder() / (std::string(stem) + "-mic.m4a");
        const fs::path systemPath = dayFolder() / (std::string(stem) + "-system.m4a");
        c.setting ? defaults.set("audioCaptureSource", *c.setting) : defaults.remove("audioCaptureSource");
        headphones = c.headphones;
        const int jobsBefore = database.getPendingTranscriptionJobCount();

        recorder->startMeetingRecording("Zoom", "Weekly sync");
        ASSERT_TRUE(recorder->isRecording());
        EXPECT_EQ(recorder->currentMeetingApp(), std::optional<std::string>("Zoom"));
        EXPECT_EQ(recorderLines(), c.startLines);
        const std::int64_t id = recorder->currentSegmentId().value_or(-1);
        std::optional<AudioSegmentRecord> row = database.getAudioSegment(id);
        ASSERT_TRUE(row) << "the row exists while recording";
        EXPECT_EQ(row->status, "recording");
        EXPECT_EQ(row->startTime, TimeFormatting::iso8601(startTime));
        EXPECT_FALSE(row->endTime);

        runEvents(700);
        clock.advance(1500ms);
        EXPECT_DOUBLE_EQ(recorder->recordingDuration(), 1.5);
        recorder->stopMeetingRecording();
        EXPECT_FALSE(recorder->isRecording());
        EXPECT_EQ(recorder->recordingDuration(), 0);
        // Until its tracks are sealed the row is not completed and has no job.
        if (c.mic || c.system) {
            EXPECT_EQ(database.getAudioSegment(id)->status, "recording");
            EXPECT_FALSE(database.hasActiveTranscriptionJob(id));
        }
        recorder->waitForSealing();
        runEvents(500);

        std::vector<std::string> stopLines = {"Stopping meeting recording",
                                              "Recording stopped, encrypting in background..."};
        std::set<std::string> expectedFiles;
        for (const auto &[recorded, path] : {std::pair{c.mic, micPath}, std::pair{c.system, systemPath}}) {
            if (!recorded)
                continue;
            stopLines.push_back("Audio file encrypted: " + path.filename().string());
            expectedFiles.insert(sealed(path).filename().string());
        }
        stopLines.push_back("Recording saved. Duration: 1.5s");
        stopLines.push_back("Queuing transcription for segment " + std::to_string(id));
        EXPECT_EQ(recorderLines(), stopLines);

        std::set<std::string> files;
        for (const std::string &entry : entriesBelow(dayFolder()))
            if (entry.rfind(stem, 0) == 0)
                files.insert(entry);
        EXPECT_EQ(files, expectedFiles);
        for (const std::string &file : expectedFiles) {
            std::string error;
            const auto track = SealedTrack::open(dayFolder() / file, encryptor, &error);
            ASSERT_TRUE(track) << file << ": " << error;
            EXPECT_EQ(track->magic, "LUMF");
            EXPECT_EQ(track->codec, "aac");
            EXPECT_GT(track->duration, 0.3) << file;
        }

        row = database.getAudioSegment(id);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->status, "completed");
        EXPECT_EQ(row->source, c.source);
        EXPECT_EQ(row->audioPath, (c.system && !c.mic ? systemPath : micPath).string());
        EXPECT_TRUE(row->isMeeting);
        EXPECT_EQ(row->meetingApp, std::optional<std::string>("Zoom"));
        EXPECT_EQ(row->endTime, std::optional(TimeFormatting::iso8601(startTime + 1500ms)));
        EXPECT_EQ(row->duration, std::optional(1.5));
        EXPECT_EQ(database.getPendingTranscriptionJobCount(), jobsBefore + 1);
        EXPECT_TRUE(database.hasActiveTranscriptionJob(id));
    }
    EXPECT_TRUE(waitUntil([this] { return recordStreams(server) == 0; }, 5000));
}

TEST_F(MeetingRecorderTest, UnderOneSecondTheRowCompletesWithoutAJob)
{
    defaults.set("audioCaptureSource", "mic");
    auto recorder = makeRecorder(server);
    std::vector<bool> published;
    recorder->observeIsRecording([&](bool recording) { published.push_back(recording); });

    recorder->stopMeetingRecording();
    recorder->startMeetingRecording("Manual Recording");
    const auto id = recorder->currentSegmentId();
    const auto micPath = recorder->currentMicAudioPath();
    // The row's status as each saving is announced.
    std::vector<std::string> announced;
    recorder->observeRecordingSaved([&] { announced.push_back(database.getAudioSegment(*id)->status); });
    recorder->startMeetingRecording("Zoom");
    EXPECT_EQ(recorder->currentSegmentId(), id);
    EXPECT_EQ(recorder->currentMeetingApp(), std::optional<std::string>("Manual Recording"));
    runEvents(300);
    clock.advance(900ms);
    recorder->stopMeetingRecording();
    recorder->waitForSealing();
    runEvents(500);

    const std::vector<std::string> lines = recorderLines();
    EXPECT_EQ(lines.front(), "Not currently recording");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Already recording"), 1);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Recording saved. Duration: 0.9s"), lines.end());
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string &line) { return line.rfind("Queuing", 0) == 0; }),
              0);
    EXPECT_EQ(published, (std::vector<bool>{false, true, false}));
    EXPECT_EQ(announced, std::vector<std::string>{"completed"});
    ASSERT_TRUE(id && micPath);
    const auto row = database.getAudioSegment(*id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, "completed");
    EXPECT_EQ(row->duration, std::optional(0.9));
    EXPECT_EQ(row->meetingApp, std::optional<std::string>("Manual Recording"));
    EXPECT_TRUE(row->isMeeting);
    EXPECT_EQ(database.getPendingTranscriptionJobCount(), 0);
    EXPECT_FALSE(FileIO::exists(*micPath));
    EXPECT_TRUE(FileIO::exists(sealed(*micPath)));
}

// A start that fails at any step takes back all it set up. An audio or day
// folder that is a link to a folder outside the data root fails the start,
// and the folder it leads to stays as it was, file for file and mode for mode.
TEST_F(MeetingRecorderTest, AFailedStartLeavesNoStreamFileOrRow)
{
    TemporaryDirectory outside;
    const auto linkToOutside = [&outside](const fs::path &place) {
        fs::create_directories(place.parent_path());
        fs::create_directory_symlink(outside.path(), place);
        ASSERT_EQ(::chmod(outside.path().c_str(), 0755), 0);
        FileIO::writeFile(outside.path() / "meeting-10-00-00-mic.m4a", bytesOf("another root's track"), 0644);
    };
    struct Case
    {
        std::string name;
        bool withDevices; // the CI's sinks, else an empty server
        bool withLonelySource; // a microphone but no output at all
        std::string setting;
        std::function<void()> sabotage;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no source", false, false, "mic", {}, "Failed to setup audio engine"},
        {"no sink", false, true, "both", {}, "No audio output device available for system-audio capture"},
        {"unwritable folder", true, false, "both",
         [this] { FileIO::writeFile(audioFolder(), bytesOf("not a folder")); }, "Could not create the folder"},
        {"audio folder a link", true, false, "both", [&] { linkToOutside(audioFolder()); },
         "Could not create the folder " + dayFolder().string() + ": audio is a link, not a folder"},
        {"day folder a link", true, false, "both", [&] { linkToOutside(dayFolder()); },
         "Could not create the folder " + dayFolder().string() + ": " + (fs::path("audio") / tokyoDay).string() +
             " is a link, not a folder"},
        {"insert refused", true, false, "both",
         [this] {
             ASSERT_TRUE(database.execute("CREATE TRIGGER refuse BEFORE INSERT ON audioSegment "
                                          "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
         },
         "Failed to save the recording in the database"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PulseAudioServer::Options layout;
        if (c.withDevices)
            layout = PulseAudioServer::ciLayout();
        PulseAudioServer caseServer(layout);
        ASSERT_TRUE(caseServer.isRunning()) << caseServer.error();
        if (c.withLonelySource) {
            ASSERT_TRUE(pactl(caseServer, {"load-module", "module-null-source", "source_name=lonely_mic"}));
            ASSERT_TRUE(pactl(caseServer, {"set-default-source", "lonely_mic"}));
        }
        defaults.set("audioCaptureSource", c.setting);
        if (c.sabotage)
            c.sabotage();
        const std::set<std::string> before = entriesBelow(audioFolder());
        const std::map<std::string, std::string> outsideBefore = folderState(outside.path());
        auto recorder = makeRecorder(caseServer);
        std::vector<bool> published;
        recorder->observeIsRecording([&](bool recording) { published.push_back(recording); });

        try {
            recorder->startMeetingRecording("Zoom");
            ADD_FAILURE() << "the start did not fail";
        } catch (const std::exception &error) {
            EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
        }
        EXPECT_FALSE(recorder->isRecording());
        EXPECT_EQ(published, std::vector<bool>{false});
        EXPECT_TRUE(database.getAllMeetingSegments().empty());
        EXPECT_EQ(entriesBelow(audioFolder()), before);
        EXPECT_EQ(folderState(outside.path()), outsideBefore);
        EXPECT_TRUE(waitUntil([&] { return recordStreams(caseServer) == 0; }, 5000))
            << recordStreams(caseServer) << " record streams stay open";

        EXPECT_TRUE(database.execute("DROP TRIGGER IF EXISTS refuse"));
        std::error_code ignored;
        fs::remove_all(audioFolder(), ignored);
    }
}

// A name put in a track's place after the recorder found the name free and
// before it creates the file (a second name of a file outside the data root,
// or a link to it) is never written through: the start fails saying the track
// exists, takes back what it made, and the outside file stays byte for byte.
TEST_F(MeetingRecorderTest, ANamePutInATracksPlaceAsItIsCreatedIsNeverWrittenThrough)
{
    enum class Plant { hardLink, symlink };
    const struct
    {
        const char *name;
        Plant plant;
        std::string track; // the name's ending
    } cases[] = {
        {"hard link, microphone track", Plant::hardLink, "-mic.m4a"},
        {"hard link, system track (after the microphone's)", Plant::hardLink, "-system.m4a"},
        {"symlink, microphone track", Plant::symlink, "-mic.m4a"},
    };
    defaults.set("audioCaptureSource", "both");
    TemporaryDirectory outside; // beside the data root, on its file system
    const fs::path outsideFile = outside.path() / "notes.txt";
    const Bytes outsideBytes = bytesOf(std::string(64 * 1024, 'n'));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FileIO::writeFile(outsideFile, outsideBytes, 0644);
        const std::map<std::string, std::string> outsideBefore = folderState(outside.path());
        fs::path planted;
        auto recorder = makeRecorder(server, nullptr, [&](const fs::path &track) {
            if (!track.string().ends_with(c.track))
                return;
            planted = track;
            if (c.plant == Plant::hardLink)
                fs::create_hard_link(outsideFile, track);
            else
                fs::create_symlink(outsideFile, track);
        });

        try {
            recorder->startMeetingRecording("Zoom");
            ADD_FAILURE() << "the start did not fail";
            recorder->stopMeetingRecording();
            recorder->waitForSealing();
        } catch (const std::exception &error) {
            ASSERT_FALSE(planted.empty());
            EXPECT_EQ(std::string(error.what()), "Could not create the file " + planted.string() + ": " +
                                                     planted.filename().string() + " exists already");
        }
        EXPECT_FALSE(recorder->isRecording());
        EXPECT_TRUE(database.getAllMeetingSegments().empty());
        // Only the planted name is left, as it was put there.
        std::set<std::string> names;
        for (const fs::directory_entry &entry : fs::directory_iterator(dayFolder()))
            names.insert(entry.path().filename().string());
        EXPECT_EQ(names, std::set<std::string>{planted.filename().string()});
        EXPECT_EQ(folderState(outside.path()), outsideBefore);
        EXPECT_EQ(FileIO::readFile(outsideFile, UINT64_MAX), outsideBytes);

        recorder.reset();
        std::error_code ignored;
        fs::remove_all(audioFolder(), ignored);
        clock.advance(5s);
    }
}

// A track that cannot be created fails the start with the system's own
// reason: a disk with no room for another file reads as one (ENOSPC, which
// the application tells apart), not as an input/output error.
TEST_F(MeetingRecorderTest, ATrackThatCannotBeCreatedFailsTheStartWithTheSystemsReason)
{
    const SmallFileSystem small(audioFolder().string(), "size=4m,nr_inodes=16");
    if (!small.isMounted())
        GTEST_SKIP() << "mounting a small file system needs root";
    defaults.set("audioCaptureSource", "mic");
    // The day folders are made; then every file the disk has room for is taken.
    auto recorder = makeRecorder(server, nullptr, [this](const fs::path &) {
        for (int number = 0;; ++number) {
            const fs::path filler = audioFolder() / ("filler-" + std::to_string(number));
            if (!FileDescriptor(::open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)))
                break;
        }
    });
    try {
        recorder->startMeetingRecording("Zoom");
        ADD_FAILURE() << "the start did not fail";
        recorder->stopMeetingRecording();
    } catch (const FileError &error) {
        EXPECT_EQ(error.errorNumber(), ENOSPC) << error.what();
        EXPECT_TRUE(std::string(error.what()).starts_with("Could not create the file " + dayFolder().string()))
            << error.what();
    }
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_TRUE(database.getAllMeetingSegments().empty());
}

TEST_F(MeetingRecorderTest, TwoStartsInOneSecondGetTheirOwnNamesAndBothSeal)
{
    defaults.set("audioCaptureSource", "both");
    PaplayPlayer meeting(folder.path() / "1000.wav", "meeting_sink");
    auto recorder = makeRecorder(server);

    std::vector<std::int64_t> ids;
    for (int take = 0; take < 2; ++take) {
        recorder->startMeetingRecording("Zoom");
        ids.push_back(recorder->currentSegmentId().value_or(-1));
        runEvents(400);
        recorder->stopMeetingRecording();
    }
    recorder->waitForSealing();
    runEvents(500);
    EXPECT_EQ(database.getAudioSegment(ids[0])->status, "completed");
    EXPECT_EQ(database.getAudioSegment(ids[1])->status, "completed");

    ASSERT_NE(ids[0], ids[1]);
    EXPECT_EQ(database.getAudioSegment(ids[0])->audioPath, (dayFolder() / "meeting-07-13-20-mic.m4a").string());
    EXPECT_EQ(database.getAudioSegment(ids[1])->audioPath, (dayFolder() / "meeting-07-13-20-2-mic.m4a").string());
    EXPECT_EQ(entriesBelow(dayFolder()),
              (std::set<std::string>{"meeting-07-13-20-mic.m4a.enc", "meeting-07-13-20-system.m4a.enc",
                                     "meeting-07-13-20-2-mic.m4a.enc", "meeting-07-13-20-2-system.m4a.enc"}));
    for (const std::string &file : entriesBelow(dayFolder())) {
        std::string error;
        EXPECT_TRUE(SealedTrack::open(dayFolder() / file, encryptor, &error)) << file << ": " << error;
        // Lumora's own by the grammar the deletions and the launch sweep go by, as is the plain name a row keeps.
        const fs::path relative = (dayFolder() / file).lexically_relative(audioFolder());
        EXPECT_TRUE(MediaFileNames::isOwnFile(MediaFileNames::Folder::audio, relative)) << relative;
        EXPECT_TRUE(MediaFileNames::isOwnFile(MediaFileNames::Folder::audio,
                                              relative.parent_path() / relative.stem()))
            << relative;
    }
}

TEST_F(MeetingRecorderTest, ASystemTrackIsSealedOnlyOnceItsWriterClosedIt)
{
    defaults.set("audioCaptureSource", "system");
    PaplayPlayer meeting(folder.path() / "1000.wav", "meeting_sink");
    runEvents(300);
    std::promise<void> release;
    holdSystemClose = release.get_future().share();
    auto recorder = makeRecorder(server);

    QElapsedTimer recorded;
    recorder->startMeetingRecording("Zoom");
    recorded.start();
    const fs::path systemPath = recorder->currentSystemAudioPath().value_or("");
    runEvents(2500);
    recorder->stopMeetingRecording();
    const double seconds = double(recorded.elapsed()) / 1000;

    // Well past the least delay the close is still held back, and the track waits.
    runEvents(800);
    EXPECT_TRUE(FileIO::exists(systemPath));
    EXPECT_FALSE(FileIO::exists(sealed(systemPath)));
    release.set_value();
    recorder->waitForSealing();

    EXPECT_FALSE(FileIO::exists(systemPath));
    std::string error;
    const auto track = SealedTrack::open(sealed(systemPath), encryptor, &error);
    ASSERT_TRUE(track) << error;
    EXPECT_EQ(track->sampleRate, 48000);
    EXPECT_EQ(track->channels, 2);
    EXPECT_NEAR(track->duration, seconds, 0.25);
    // The tone reaches the end of the track: its last fragment is in the seal.
    EXPECT_GT(track->rms(track->duration - 0.3, track->duration - 0.1), 0.05);
}

// Whatever a row's status, no plain track of it stays after the next launch: a
// recording cut short, and one completed while its tracks stayed plain (a kill
// between an earlier version's completion and its sealing, or a failed seal).
TEST_F(MeetingRecorderTest, ThePlainTracksOfEveryRecordingAreSealedAtTheNextLaunch)
{
    defaults.set("audioCaptureSource", "both");
    PaplayPlayer microphone(folder.path() / "440.wav", "mic_sink");
    PaplayPlayer meeting(folder.path() / "1000.wav", "meeting_sink");
    std::vector<fs::path> tracks;
    std::vector<std::int64_t> ids;
    for (int take = 0; take < 2; ++take) {
        // The process ends during the recording: the tracks end, the row stays.
        auto recorder = makeRecorder(server);
        recorder->startMeetingRecording("Zoom");
        ids.push_back(*recorder->currentSegmentId());
        tracks.push_back(*recorder->currentMicAudioPath());
        tracks.push_back(*recorder->currentSystemAudioPath());
        runEvents(2500);
        recorder.reset();
        clock.advance(5s);
    }
    ASSERT_TRUE(database.updateAudioSegment(ids[1], clock.now(), 2.5, "completed"));
    // An imported file outside the recorder's folder whose row also waits for repair.
    const fs::path imported = folder.path() / "import.m4a";
    fs::copy_file(tracks[0], imported);
    AudioSegmentRecord importedRow;
    importedRow.startTime = "2023-11-14T20:00:00Z";
    importedRow.audioPath = imported.string();
    importedRow.source = "imported";
    ASSERT_GT(database.insertAudioSegment(importedRow), 0);
    // A recording whose day folder is a link to another folder with a plain
    // track of its name: that folder is none of this root's, and stays as it is.
    TemporaryDirectory outside;
    fs::copy_file(tracks[0], outside.path() / "meeting-09-00-00-mic.m4a");
    fs::create_directory_symlink(outside.path(), audioFolder() / "2023/11/13");
    AudioSegmentRecord linkedRow;
    linkedRow.startTime = "2023-11-13T00:00:00Z";
    linkedRow.audioPath = (audioFolder() / "2023/11/13/meeting-09-00-00-mic.m4a").string();
    linkedRow.source = "meeting:mic";
    ASSERT_GT(database.insertAudioSegment(linkedRow), 0);
    const std::map<std::string, std::string> outsideBefore = folderState(outside.path());

    EXPECT_EQ(database.cleanupStuckRecordings().size(), 2u);
    console.clear();
    auto nextLaunch = makeRecorder(server);
    nextLaunch->sealPlainTracks();
    nextLaunch->waitForSealing();

    std::vector<std::string> expectedLines;
    for (const fs::path &path : tracks)
        expectedLines.push_back("Audio file encrypted: " + path.filename().string());
    std::vector<std::string> lines = recorderLines();
    std::sort(lines.begin(), lines.end());
    std::sort(expectedLines.begin(), expectedLines.end());
    EXPECT_EQ(lines, expectedLines);
    for (const fs::path &path : tracks) {
        EXPECT_FALSE(FileIO::exists(path)) << path;
        std::string error;
        const auto track = SealedTrack::open(sealed(path), encryptor, &error);
        ASSERT_TRUE(track) << path << ": " << error;
        EXPECT_GT(track->duration, 1.5) << path;
    }
    EXPECT_TRUE(FileIO::exists(imported));
    EXPECT_FALSE(FileIO::exists(sealed(imported)));
    EXPECT_EQ(folderState(outside.path()), outsideBefore);
}

// A plain track of a recording cut short that is a second name of a file of
// the user's (nine seconds of their own audio) is neither measured by the
// launch's repair nor sealed: the user's file is never opened (the kernel's
// watch on it sees nothing), keeps every byte, and the name stays where it is.
// The launch says so once; the row, with a file but no length it may read,
// is completed with an unknown length.
TEST_F(MeetingRecorderTest, APlainTrackThatIsASecondNameOfAUsersFileIsNeitherReadNorSealedAtTheNextLaunch)
{
    TemporaryDirectory outside;
    const fs::path userFile = outside.path() / "interview.m4a";
    ASSERT_TRUE(AudioSignal::makeFile(userFile, "sine=frequency=440:duration=9", "-c:a aac"));
    const Bytes userBytes = FileIO::readFile(userFile, UINT64_MAX);
    fs::create_directories(dayFolder());
    const fs::path track = dayFolder() / "meeting-07-13-20-mic.m4a";
    fs::create_hard_link(userFile, track);
    AudioSegmentRecord row;
    row.startTime = TimeFormatting::iso8601(clock.now());
    row.audioPath = track.string();
    row.source = "meeting:mic";
    row.isMeeting = true;
    const std::int64_t id = database.insertAudioSegment(row);
    ASSERT_GT(id, 0);
    ReadWatch watch(userFile);
    console.clear();

    EXPECT_EQ(database.cleanupStuckRecordings(), std::vector<std::int64_t>{id});
    auto nextLaunch = makeRecorder(server);
    nextLaunch->sealPlainTracks();
    nextLaunch->waitForSealing();

    EXPECT_EQ(watch.reads(), std::vector<std::string>());
    EXPECT_EQ(FileIO::readFile(userFile, UINT64_MAX), userBytes);
    std::error_code missing;
    EXPECT_EQ(fs::hard_link_count(track, missing), 2u) << missing.message();
    EXPECT_EQ(fs::symlink_status(sealed(track)).type(), fs::file_type::not_found);
    EXPECT_EQ(recorderLines(),
              std::vector<std::string>{"Failed to encrypt audio: " + track.string() + " has 2 names, not one"});
    const std::optional<AudioSegmentRecord> repaired = database.getAudioSegment(id);
    ASSERT_TRUE(repaired);
    EXPECT_EQ(repaired->status, "completed");
    EXPECT_EQ(repaired->duration.value_or(-1), 0);
}

// A track is sealed through its day folder's descriptor: a link that takes
// the place of its day folder, or of the track itself, during the recording
// leads the sealing nowhere. The plain track stays for the next launch,
// nothing is sealed from what the link leads to, and that stays as it was.
TEST_F(MeetingRecorderTest, ALinkPutInATracksPlaceDuringTheRecordingIsNeverSealedThrough)
{
    defaults.set("audioCaptureSource", "mic");
    PaplayPlayer microphone(folder.path() / "440.wav", "mic_sink");
    for (const bool dayLink : {false, true}) {
        SCOPED_TRACE(dayLink ? "day folder" : "track");
        auto recorder = makeRecorder(server);
        recorder->startMeetingRecording("Zoom");
        const fs::path track = *recorder->currentMicAudioPath();
        runEvents(1500);
        TemporaryDirectory outside;
        ASSERT_EQ(::chmod(outside.path().c_str(), 0755), 0);
        FileIO::writeFile(outside.path() / track.filename(), FileIO::readFile(track, UINT64_MAX), 0644);
        const fs::path moved = dayLink ? folder.path() / "moved" : fs::path(track.string() + ".moved");
        fs::rename(dayLink ? dayFolder() : track, moved);
        if (dayLink)
            fs::create_directory_symlink(outside.path(), dayFolder());
        else
            fs::create_symlink(outside.path() / track.filename(), track);
        const std::map<std::string, std::string> before = folderState(outside.path());
        console.clear();

        recorder->stopMeetingRecording();
        recorder->waitForSealing();

        const std::vector<std::string> lines = recorderLines();
        const auto failed = std::find_if(lines.begin(), lines.end(), [](const std::string &line) {
            return line.starts_with("Failed to encrypt audio: ") && line.find("is a link") != std::string::npos;
        });
        EXPECT_NE(failed, lines.end()) << ::testing::PrintToString(lines);
        EXPECT_EQ(folderState(outside.path()), before);
        EXPECT_EQ(fs::symlink_status(sealed(track)).type(), fs::file_type::not_found);
        fs::remove(dayLink ? dayFolder() : track);
        fs::remove_all(moved);
        clock.advance(5s);
    }
}

// A quit during a recording stops it, seals both tracks and completes its row
// with one job before its deadline. A sealing the deadline cannot wait for is
// given up: the tracks it did not seal stay plain and whole, the row waits,
// and the next launch's repair seals and completes them.
TEST_F(MeetingRecorderTest, AQuitSealsTheRecordingInTimeOrLeavesItWholeForTheNextLaunch)
{
    defaults.set("audioCaptureSource", "both");
    PaplayPlayer microphone(folder.path() / "440.wav", "mic_sink");
    PaplayPlayer meeting(folder.path() / "1000.wav", "meeting_sink");
    const auto queued = [this](std::int64_t id) {
        const std::vector<std::string> lines = recorderLines();
        return std::count(lines.begin(), lines.end(), "Queuing transcription for segment " + std::to_string(id));
    };
    for (const bool deadlinePassed : {false, true}) {
        SCOPED_TRACE(deadlinePassed ? "the deadline has passed" : "in time");
        std::promise<void> release;
        // The system track's close is held back: its sealing cannot begin in time.
        if (deadlinePassed)
            holdSystemClose = release.get_future().share();
        auto recorder = makeRecorder(server);
        recorder->startMeetingRecording("Zoom");
        const std::int64_t id = *recorder->currentSegmentId();
        const fs::path mic = *recorder->currentMicAudioPath();
        const fs::path system = *recorder->currentSystemAudioPath();
        runEvents(1500);
        clock.advance(2s);
        console.clear();

        const auto quitAt = std::chrono::steady_clock::now();
        recorder->beginShutDown();
        EXPECT_FALSE(recorder->isRecording());
        // A track left plain counts as work left, and the log names it.
        EXPECT_EQ(recorder->shutDown(quitAt + (deadlinePassed ? 0s : 2500ms)), !deadlinePassed);
        EXPECT_LT(std::chrono::steady_clock::now() - quitAt, 2500ms);
        EXPECT_EQ(console
                      .linesStartingWith(prefix + "Audio file left for the next launch to encrypt: " +
                                         system.filename().string())
                      .size(),
                  deadlinePassed ? 1u : 0u);
        if (!deadlinePassed) {
            for (const fs::path &track : {mic, system}) {
                EXPECT_FALSE(FileIO::exists(track)) << track;
                std::string error;
                EXPECT_TRUE(SealedTrack::open(sealed(track), encryptor, &error)) << track << ": " << error;
            }
            EXPECT_EQ(database.getAudioSegment(id)->status, "completed");
            EXPECT_EQ(queued(id), 1);
            EXPECT_TRUE(database.hasActiveTranscriptionJob(id));
            continue;
        }

        release.set_value();
        recorder.reset();
        EXPECT_TRUE(FileIO::exists(system));
        EXPECT_FALSE(FileIO::exists(sealed(system)));
        EXPECT_NE(FileIO::exists(mic), FileIO::exists(sealed(mic))) << "the microphone track is sealed, or plain";
        const std::set<std::string> left = entriesBelow(dayFolder());
        EXPECT_EQ(std::count_if(left.begin(), left.end(),
                                [](const std::string &entry) { return entry.find(".tmp-") != std::string::npos; }),
                  0);
        EXPECT_EQ(database.getAudioSegment(id)->status, "recording");
        EXPECT_EQ(queued(id), 0);
        EXPECT_FALSE(database.hasActiveTranscriptionJob(id));

        EXPECT_EQ(database.cleanupStuckRecordings(), std::vector<std::int64_t>{id});
        auto nextLaunch = makeRecorder(server);
        nextLaunch->sealPlainTracks();
        nextLaunch->waitForSealing();
        for (const fs::path &track : {mic, system}) {
            EXPECT_FALSE(FileIO::exists(track)) << track;
            std::string error;
            const auto opened = SealedTrack::open(sealed(track), encryptor, &error);
            ASSERT_TRUE(opened) << track << ": " << error;
            EXPECT_GT(opened->duration, 1.0) << track;
        }
        EXPECT_EQ(database.getAudioSegment(id)->status, "completed");
    }
}

// The sound server crashes and comes back, or every output goes away for a
// while: both tracks go on for the whole meeting, silent over the gap and
// holding the audio again once it is back, and the recorder says meanwhile
// that the audio is lost.
TEST_F(MeetingRecorderTest, TracksOutlastALostSoundServerOrDevicesWithSilenceOverTheGap)
{
    struct Case
    {
        std::string name;
        std::function<void()> lose;
        std::function<bool()> restore;
        // What the log says of the loss, where only one thing can be said.
        std::optional<std::string> said;
    };
    const std::vector<Case> cases = {
        {"server killed and restarted", [this] { server.kill(); }, [this] { return server.restart(); },
         "The sound server went away: the microphone is recorded again once it is back"},
        {"sinks unloaded and loaded again", [this] { ASSERT_TRUE(server.removeNullSinks()); },
         [this] { return server.restoreNullSinks(); }, std::nullopt},
    };
    defaults.set("audioCaptureSource", "both");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto microphone = std::make_unique<PaplayPlayer>(folder.path() / "440.wav", "mic_sink");
        auto meeting = std::make_unique<PaplayPlayer>(folder.path() / "1000.wav", "meeting_sink");
        runEvents(300);
        // The real clock: the tracks keep pace with the time that passes.
        auto recorder = makeRecorder(server, &Clock::system());
        std::vector<std::pair<bool, bool>> published;
        recorder->observeAudioLoss(
            [&] { published.emplace_back(recorder->isMicrophoneLost(), recorder->isSystemAudioLost()); });
        ConsoleCapture console;

        QElapsedTimer meetingTime;
        recorder->startMeetingRecording("Zoom");
        meetingTime.start();
        const fs::path micPath = recorder->currentMicAudioPath().value_or("");
        const fs::path systemPath = recorder->currentSystemAudioPath().value_or("");
        runEvents(3000);
        const double lostAt = meetingTime.elapsed() / 1000.0;
        c.lose();
        runEvents(2500);
        EXPECT_TRUE(recorder->isMicrophoneLost());
        EXPECT_TRUE(recorder->isSystemAudioLost());
        microphone.reset();
        meeting.reset();
        ASSERT_TRUE(c.restore());
        const double backAt = meetingTime.elapsed() / 1000.0;
        microphone = std::make_unique<PaplayPlayer>(folder.path() / "440.wav", "mic_sink");
        meeting = std::make_unique<PaplayPlayer>(folder.path() / "1000.wav", "meeting_sink");
        // Back within the longest wait between tries (2 s); then recorded for a while.
        EXPECT_TRUE(waitUntil([&] { return !recorder->isMicrophoneLost() && !recorder->isSystemAudioLost(); }, 4000));
        runEvents(3000);
        recorder->stopMeetingRecording();
        const double length = meetingTime.elapsed() / 1000.0;
        recorder->waitForSealing();

        // Each restart of the microphone tells one outcome: the tries that
        // failed while the audio was away are not one.
        const std::string line = "MeetingAudioCaptureManager: ";
        EXPECT_GE(console.linesStartingWith(line + "Restarting audio engine...").size(), 1u);
        EXPECT_EQ(console.linesStartingWith(line + "Audio engine restarted successfully").size(),
                  console.linesStartingWith(line + "Restarting audio engine...").size());
        EXPECT_TRUE(console.linesStartingWith(line + "Failed to restart audio engine").empty());
        if (c.said) {
            EXPECT_GE(console.linesStartingWith(line + *c.said).size(), 1u);
        }
        EXPECT_TRUE(console.linesStartingWith(line + "Audio configuration changed (likely").empty());
        // The observers heard of both losses and of the end of them.
        EXPECT_NE(std::find(published.begin(), published.end(), std::pair{true, true}), published.end());
        ASSERT_FALSE(published.empty());
        EXPECT_EQ(published.back(), (std::pair{false, false}));
        for (const fs::path &path : {micPath, systemPath}) {
            SCOPED_TRACE(path.filename().string());
            std::string error;
            const auto track = SealedTrack::open(sealed(path), encryptor, &error);
            ASSERT_TRUE(track) << error;
            EXPECT_NEAR(track->duration, length, 1.0);
            EXPECT_GT(track->rms(0.5, lostAt - 0.3), 0.05);
            EXPECT_LT(track->rms(lostAt + 0.5, backAt - 0.2), 0.005);
            EXPECT_GT(track->rms(length - 1.5, length - 0.3), 0.05);
        }
    }
}

// A disk too full for the sealed copy: the sealing is tried again while the
// recording waits, not completed and with no job, and the recorder says so;
// once space comes back the track is sealed within seconds and the recording
// completed and queued. A quit while the disk is still full leaves the plain
// track whole for the next launch and says why.
TEST_F(MeetingRecorderTest, ASealingThatFindsTheDiskFullIsTriedAgainUntilSpaceComesBack)
{
    SmallFileSystem disk(audioFolder().string());
    if (!disk.isMounted())
        GTEST_SKIP() << "cannot mount a small tmpfs: " << std::strerror(errno);
    defaults.set("audioCaptureSource", "mic");
    PaplayPlayer microphone(folder.path() / "440.wav", "mic_sink");
    for (const bool quitWhileFull : {false, true}) {
        SCOPED_TRACE(quitWhileFull ? "quit while the disk is full" : "space comes back");
        auto recorder = makeRecorder(server);
        int changes = 0;
        recorder->observeAudioLoss([&] { ++changes; });
        recorder->startMeetingRecording("Zoom");
        const std::int64_t id = *recorder->currentSegmentId();
        const fs::path mic = *recorder->currentMicAudioPath();
        runEvents(1500);
        clock.advance(2s);
        disk.fill();
        console.clear();
        recorder->stopMeetingRecording();
        ASSERT_TRUE(waitUntil([&] { return recorder->isWaitingToSeal(); }, 5000)) << ::testing::PrintToString(recorderLines());
        runEvents(2500); // past a try again
        EXPECT_TRUE(recorder->isWaitingToSeal());
        EXPECT_EQ(database.getAudioSegment(id)->status, "recording");
        EXPECT_FALSE(database.hasActiveTranscriptionJob(id));
        EXPECT_TRUE(FileIO::exists(mic));
        EXPECT_FALSE(FileIO::exists(sealed(mic)));
        std::vector<std::string> lines = recorderLines();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string &line) { return line.starts_with("Failed to encrypt audio: "); }),
                  1)
            << ::testing::PrintToString(lines);

        if (quitWhileFull) {
            const auto quitAt = std::chrono::steady_clock::now();
            recorder->shutDown(quitAt + 500ms);
            EXPECT_LT(std::chrono::steady_clock::now() - quitAt, timeForLiveProgram(1500ms));
            lines = recorderLines();
            EXPECT_NE(std::find(lines.begin(), lines.end(),
                                "Audio file left for the next launch to encrypt: " + mic.filename().string() +
                                    " (the disk is full)"),
                      lines.end())
                << ::testing::PrintToString(lines);
            EXPECT_TRUE(FileIO::exists(mic));
            EXPECT_FALSE(FileIO::exists(sealed(mic)));
            EXPECT_EQ(database.getAudioSegment(id)->status, "recording");
            disk.free();
            continue;
        }

        // Tried again every 2 s: sealed within seconds, however busy the machine.
        disk.free();
        ASSERT_TRUE(waitUntil([&] { return database.hasActiveTranscriptionJob(id); }, timeForLiveProgram(10s)));
        EXPECT_FALSE(recorder->isWaitingToSeal());
        EXPECT_GE(changes, 2);
        EXPECT_EQ(database.getAudioSegment(id)->status, "completed");
        EXPECT_FALSE(FileIO::exists(mic));
        std::string error;
        EXPECT_TRUE(SealedTrack::open(sealed(mic), encryptor, &error)) << error;
    }
}

// A track that cannot be sealed stays plain (for the next launch) and the
// recording is still completed and queued; a store that refuses the completion,
// or the job that goes with it, leaves the row "recording" and without a job
// for the repair, and says so instead of "saved": the completion and its job
// are one write.
TEST_F(MeetingRecorderTest, FailuresAfterTheStopLeaveTheRowTellingTheTruth)
{
    defaults.set("audioCaptureSource", "mic");
    PaplayPlayer microphone(folder.path() / "440.wav", "mic_sink");
    auto recorder = makeRecorder(server);
    int saved = 0;
    recorder->observeRecordingSaved([&] { ++saved; });

    recorder->startMeetingRecording("Zoom");
    const std::int64_t sealFails = *recorder->currentSegmentId();
    const fs::path micPath = *recorder->currentMicAudioPath();
    fs::create_directories(sealed(micPath)); // the sealed file cannot take its place
    runEvents(300);
    clock.advance(2s);
    recorder->stopMeetingRecording();
    recorder->waitForSealing();
    runEvents(500);
    std::vector<std::string> lines = recorderLines();
    ASSERT_GE(lines.size(), 3u);
    std::string all;
    for (const std::string &line : lines)
        all += line + "\n";
    EXPECT_TRUE(lines[lines.size() - 3].starts_with("Failed to encrypt audio: ")) << all;
    EXPECT_EQ(lines[lines.size() - 2], "Recording saved. Duration: 2.0s") << all;
    EXPECT_TRUE(FileIO::exists(micPath));
    EXPECT_EQ(database.getAudioSegment(sealFails)->status, "completed");
    EXPECT_TRUE(database.hasActiveTranscriptionJob(sealFails));
    EXPECT_EQ(saved, 1);

    ASSERT_TRUE(database.execute("CREATE TRIGGER refuse BEFORE UPDATE ON audioSegment "
                                 "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
    // A recording of two seconds whose completion the store refuses; its row.
    const auto recordRefused = [&] {
        clock.advance(2s);
        recorder->startMeetingRecording("Zoom");
        const std::int64_t id = *recorder->currentSegmentId();
        runEvents(300);
        clock.advance(2s);
        recorder->stopMeetingRecording();
        recorder->waitForSealing();
        runEvents(500);
        lines = recorderLines();
        return id;
    };
    const std::int64_t rowFails = recordRefused();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Could not complete recording " + std::to_string(rowFails) +
                                " in the database; the next launch repairs it");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string &line) { return line.starts_with("Recording saved"); }),
              0);
    EXPECT_EQ(database.getAudioSegment(rowFails)->status, "recording");
    EXPECT_FALSE(database.hasActiveTranscriptionJob(rowFails));
    EXPECT_EQ(saved, 1) << "a row left recording is not announced as saved";

    // The row's completion succeeds, but its job cannot be written.
    ASSERT_TRUE(database.execute("DROP TRIGGER refuse"));
    ASSERT_TRUE(database.execute("CREATE TRIGGER refuseJobs BEFORE INSERT ON transcriptionJob "
                                 "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
    const std::int64_t jobFails = recordRefused();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Could not complete recording " + std::to_string(jobFails) +
                                " in the database; the next launch repairs it");
    EXPECT_EQ(database.getAudioSegment(jobFails)->status, "recording") << "a completed recording without its job";
    EXPECT_EQ(database.completedRecordingsWithoutJob(0), std::vector<std::int64_t>{});
    EXPECT_EQ(saved, 1);
}

} // namespace
