#include "SettingsFixture.h"

#include "App/AppState.h"
#include "App/CaptureRunner.h"
#include "App/PermissionsManager.h"
#include "OCR/TranscriptionQueue.h"
#include "Platform/Core/ByteCountFormatter.h"
#include "Platform/Core/Console.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/FileIO.h"
#include "Security/FileEncryptor.h"
#include "Security/KeychainStore.h"
#include "Storage/FrameStore.h"
#include "Platform/Core/Clock.h"
#include "Storage/ChunkManager.h"
#include "Storage/DatabaseSearchStore.h"
#include "Storage/DatabaseTimelineStore.h"
#include "Storage/DatabaseWorkspaceStore.h"
#include "Storage/StorageMaintenance.h"
#include "Storage/StoreFixture.h"
#include "Storage/TimeFormatting.h"
#include "Support/FakeRecorder.h"
#include "Support/UnreadableFolder.h"
#include "Support/UnremovableFile.h"
#include "Views/SettingsTabButton.h"
#include "Views/SettingsView.h"
#include "Views/DeletionResultText.h"
#include "Views/FrameImageLoader.h"
#include "Views/SearchView.h"
#include "Views/SearchViewModel.h"
#include "Views/StorageSettingsView.h"
#include "Views/SuperUserViewModel.h"
#include "Views/TimelineView.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace {

namespace fs = std::filesystem;

void writeBytes(const fs::path &path, std::size_t size)
{
    fs::create_directories(path.parent_path());
    FileIO::writeFile(path, Bytes(size, 0x5a));
}

QDateTime local(const std::string &iso)
{
    return QDateTime::fromString(QString::fromStdString(iso), Qt::ISODate).toLocalTime();
}

// Presses one of the alert's two buttons by its title.
void answer(QMessageBox *alert, const QString &title)
{
    ASSERT_NE(alert, nullptr);
    for (QAbstractButton *button : alert->buttons()) {
        if (button->text() == title) {
            button->click();
            return;
        }
    }
    ADD_FAILURE() << "the alert has no button " << title.toStdString();
}

// Measuring alone, over a folder the test fills: no store behind it.
class DiskUsage : public ::testing::Test
{
protected:
    std::string measured(const fs::path &root)
    {
        StorageMaintenance maintenance({root, nullptr, nullptr});
        SettingsServices services = fixture.services();
        services.storage = &maintenance;
        StorageSettingsView page(services);
        EXPECT_EQ(page.diskUsageLabel()->text(), "Calculating...");
        page.show();
        waitUntil([&] { return page.diskUsageLabel()->text() != "Calculating..."; });
        return page.diskUsageLabel()->text().toStdString();
    }

    SettingsFixture fixture;
    TemporaryDirectory folder;
};

TEST_F(DiskUsage, TheTotalCountsEveryFileAtAnyDepthHiddenOnesIncluded)
{
    const fs::path root = folder.path() / "data";
    writeBytes(root / ".encryption_key", 32);
    writeBytes(root / "frames" / "2025" / "03" / "07" / "10-00-00-000.jpg.enc", 1'000'000);
    writeBytes(root / ".hidden" / "inner" / ".also-hidden", 200'000);
    writeBytes(root / "Models" / "Whisper" / "openai_whisper-base.en" / "config.json", 34'535);
    fs::create_directories(root / "empty" / "deeper");
    // A link counts nothing of its own, and what it points to only where it lies.
    fs::create_symlink(root / "frames", root / "frames-link");
    writeBytes(folder.path() / "outside", 5'000'000);
    fs::create_symlink(folder.path() / "outside", root / "outside-link");
    EXPECT_EQ(StorageMaintenance::diskUsage(root).bytes, 1'234'567);
    EXPECT_EQ(measured(root), "1.2 MB");
}

TEST_F(DiskUsage, ARootThatCannotBeWalkedShowsZero)
{
    writeBytes(folder.path() / "a-file", 4096);
    fs::create_directories(folder.path() / "empty");
    for (const fs::path &root : {folder.path() / "missing", folder.path() / "a-file", folder.path() / "empty"})
        EXPECT_EQ(measured(root), "Zero KB") << root;
}

// A folder that cannot be read leaves the figure the least the root holds, and it says so.
TEST_F(DiskUsage, AFolderThatCannotBeReadMakesTheFigurePartial)
{
    const fs::path root = folder.path() / "data";
    writeBytes(root / "db.sqlite", 250'000);
    writeBytes(root / "audio" / "2025" / "03" / "07" / "meeting-10-00-00-mic.m4a.enc", 30'000'000);
    UnreadableFolder unreadable(root / "audio" / "2025" / "03" / "07");
    if (!unreadable.isHeld())
        GTEST_SKIP() << unreadable.why();
    EXPECT_EQ(measured(root), "at least 250 KB; some folders could not be read");
}

TEST_F(DiskUsage, TheFormerFigureStaysUntilTheNewMeasurementArrives)
{
    const fs::path root = folder.path() / "data";
    writeBytes(root / "a", 2'000);
    StorageMaintenance maintenance({root, nullptr, nullptr});
    SettingsServices services = fixture.services();
    services.storage = &maintenance;
    StorageSettingsView page(services);
    page.show();
    ASSERT_TRUE(waitUntil([&] { return page.diskUsageLabel()->text() == "2 KB"; }));

    writeBytes(root / "b", 3'000);
    page.calculateDiskUsage();
    EXPECT_EQ(page.diskUsageLabel()->text(), "2 KB");
    EXPECT_TRUE(waitUntil([&] { return page.diskUsageLabel()->text() == "5 KB"; }));
}

TEST(StorageSettings, TheRetentionChoiceIsOnlyStored)
{
    struct Case
    {
        std::optional<std::string> stored;
        QString shown;
    };
    for (const Case &c : std::vector<Case>{{std::nullopt, "Forever"}, {"6months", "6 Months"}, {"weekly", ""}}) {
        SettingsFixture fixture;
        if (c.stored)
            fixture.defaults.set("retentionPeriod", *c.stored);
        const SettingsServices services = fixture.services();
        StorageSettingsView page(services);
        QComboBox *picker = page.retentionPicker();
        EXPECT_EQ(picker->currentText(), c.shown);
        std::vector<std::string> titles;
        for (int i = 0; i < picker->count(); ++i)
            titles.push_back(picker->itemText(i).toStdString());
        EXPECT_EQ(titles, (std::vector<std::string>{"Forever", "1 Year", "6 Months", "3 Months", "1 Month"}));
        // Showing the page stores nothing.
        EXPECT_EQ(fixture.defaults.string("retentionPeriod"), c.stored);
    }

    SettingsFixture fixture;
    const SettingsServices services = fixture.services();
    StorageSettingsView page(services);
    page.show();
    const std::pair<int, const char *> choices[] = {{4, "1month"}, {1, "1year"}, {0, "forever"}};
    for (const auto &[index, value] : choices) {
        // The way a user's choice arrives from the pop-up list.
        page.retentionPicker()->setCurrentIndex(index);
        emit page.retentionPicker()->activated(index);
        EXPECT_EQ(fixture.defaults.string("retentionPeriod"), value);
    }
}

TEST(StorageSettings, TheRangeStartsAnHourBackEndsNowAndAcceptsNoFuture)
{
    SettingsFixture fixture;
    const SettingsServices services = fixture.services();
    const QDateTime before = QDateTime::currentDateTime();
    StorageSettingsView page(services);
    page.show();
    const QDateTime after = QDateTime::currentDateTime();
    QDateTimeEdit *start = page.rangeStartField();
    QDateTimeEdit *end = page.rangeEndField();
    EXPECT_EQ(start->dateTime().secsTo(end->dateTime()), 3600);
    EXPECT_GE(end->dateTime(), before.addMSecs(-before.time().msec()));
    EXPECT_LE(end->dateTime(), after);
    EXPECT_TRUE(page.rangeResultLabel()->isHidden());

    // Later than the present is taken as the present.
    end->setDateTime(QDateTime::currentDateTime().addDays(2));
    EXPECT_LE(end->dateTime(), QDateTime::currentDateTime());
    QTest::qWait(20);
    QTest::mouseClick(end, Qt::LeftButton);
    EXPECT_GT(end->maximumDateTime(), after);

    struct Case
    {
        qint64 startToEndSeconds;
        bool enabled;
    };
    for (const Case &c : {Case{60, true}, Case{0, false}, Case{-60, false}, Case{1, true}}) {
        const QDateTime to = local("2025-03-07T10:00:00Z");
        end->setDateTime(to);
        start->setDateTime(to.addSecs(-c.startToEndSeconds));
        EXPECT_EQ(page.deleteRangeButton()->isEnabled(), c.enabled) << c.startToEndSeconds;
    }
}

// Screen capture as the central state sees it: started and stopped, nothing more.
struct CaptureLog
{
    int starts = 0;
    int stops = 0;
};

struct LoggedCapture : CaptureRunner
{
    explicit LoggedCapture(CaptureLog &log) : log(log) {}
    void start(std::function<void(FrameOutcome)>) override { ++log.starts; }
    void stop() override { ++log.stops; }
    void restartStreamAfterWake() override {}
    CaptureLog &log;
};

struct PermittedScreen : PermissionsManager
{
    bool checkScreenRecordingPermission() override { return true; }
    void requestScreenRecordingPermission() override {}
};

// A data root with its store, frames and chunks, the central state over it,
// and the Storage page on top.
class StorageDeletion : public StoreFixture
{
protected:
    StorageDeletion()
    {
        services.storage = &maintenance;
        fs::create_directories(root.path() / "chunks");
    }

    std::unique_ptr<AppState> makeState()
    {
        AppState::Environment environment;
        environment.database = &db;
        environment.transcriptionQueue = &queue;
        environment.permissions = &permissions;
        environment.audioCapture = &settings.microphone;
        environment.recorder = &recorder;
        environment.defaults = &settings.defaults;
        environment.makeCaptureScheduler = [this](std::chrono::seconds) -> std::unique_ptr<CaptureRunner> {
            return std::make_unique<LoggedCapture>(capture);
        };
        environment.askIdleReminder = [] { return IdleReminderAlert::Answer::notNow; };
        environment.observeSleepAndWake = false;
        auto state = std::make_unique<AppState>(std::move(environment));
        bool checked = false;
        QObject::connect(state.get(), &AppState::permissionsChecked, [&checked] { checked = true; });
        EXPECT_TRUE(waitUntil([&checked] { return checked; }));
        return state;
    }

    // A frame with its sealed image and recognised text.
    std::int64_t storedFrame(const std::string &createdAt, std::optional<std::int64_t> chunkId = std::nullopt,
                             const std::string &ocrStatus = "done")
    {
        const std::int64_t id = insertFrame(createdAt, std::nullopt, ocrStatus, chunkId,
                                            chunkId ? std::optional(0) : std::nullopt);
        db.storeRecognizedText(id, {{"storage page text", {0.1, 0.1, 0.2, 0.1}}});
        writeBytes(frames.fullPath(frameImagePath(createdAt)).string() + ".enc", 100);
        return id;
    }

    std::int64_t storedChunk(const std::string &start, const std::string &end, const std::string &path)
    {
        const std::int64_t id = db.insertVideoChunk(at(start), at(end), path, 3);
        writeBytes(root.path() / "chunks" / (path + ".enc"), 300);
        return id;
    }

    bool frameExists(const std::string &createdAt) { return frames.imageExists(frameImagePath(createdAt)); }

    // Runs the range deletion from the button through its alert.
    std::string deleteRange(StorageSettingsView &page, const std::string &from, const std::string &to)
    {
        page.rangeStartField()->setDateTime(local(from));
        page.rangeEndField()->setDateTime(local(to));
        EXPECT_TRUE(page.deleteRangeButton()->isEnabled());
        page.deleteRangeButton()->click();
        answer(page.rangeDeleteAlert(), "Delete");
        EXPECT_EQ(page.rangeDeleteAlert(), nullptr);
        EXPECT_EQ(page.rangeResultLabel()->text(), "Deleting...");
        EXPECT_TRUE(waitUntil([&] { return page.rangeResultLabel()->text() != "Deleting..."; }));
        return page.rangeResultLabel()->text().toStdString();
    }

    SettingsFixture settings;
    FileEncryptor encryptor{keys};
    FrameStore frames{root.path() / "frames", encryptor};
    TranscriptionQueue queue{db};
    PermittedScreen permissions;
    FakeRecorder recorder;
    CaptureLog capture;
    StorageMaintenance maintenance{{root.path(), &db, &frames}};
    SettingsServices services = settings.services();
};

TEST_F(StorageDeletion, ARangeDeletesWholeChunksAndTheLooseFramesInsideIt)
{
    const std::int64_t chunk = storedChunk("2025-03-07T10:00:00Z", "2025-03-07T10:00:10Z", "2025/03/07/10-00-00.mp4");
    for (const char *time : {"2025-03-07T10:00:00Z", "2025-03-07T10:00:05Z", "2025-03-07T10:00:10Z"})
        storedFrame(time, chunk);
    const std::int64_t laterChunk = storedChunk("2025-03-07T12:00:00Z", "2025-03-07T12:00:10Z", "2025/03/07/11-00-00.mp4");
    storedFrame("2025-03-07T12:00:00Z", laterChunk);
    storedFrame("2025-03-07T10:30:00Z", std::nullopt, "pending"); // waiting to be packed, inside
    storedFrame("2025-03-07T11:30:00Z", std::nullopt, "pending"); // waiting, outside
    const std::int64_t recording = insertRecording("2025-03-07T10:00:00Z");
    insertTranscript(recording, 0, "spoken words stay");

    StorageSettingsView page(services);
    page.show();
    struct Step
    {
        std::string from, to, result;
    };
    for (const Step &step : std::vector<Step>{
             // Nothing there: still a result line, with zeros.
             {"2025-03-08T00:00:00Z", "2025-03-08T01:00:00Z", "Deleted 0 frames and 0 video chunks."},
             // Part of one chunk: the whole chunk with all its frames, and the loose frame of the range.
             {"2025-03-07T10:00:04Z", "2025-03-07T11:00:00Z", "Deleted 4 frames and 1 video chunks."},
             // One frame alone still reads in the plural.
             {"2025-03-07T11:00:00Z", "2025-03-07T11:59:00Z", "Deleted 1 frames and 0 video chunks."},
         })
        EXPECT_EQ(deleteRange(page, step.from, step.to), step.result) << step.from;

    EXPECT_FALSE(db.getChunkInfo(chunk));
    EXPECT_FALSE(fs::exists(root.path() / "chunks" / "2025/03/07/10-00-00.mp4.enc"));
    EXPECT_TRUE(fs::exists(root.path() / "chunks" / "2025/03/07/11-00-00.mp4.enc"));
    for (const char *time : {"2025-03-07T10:00:00Z", "2025-03-07T10:30:00Z", "2025-03-07T11:30:00Z"})
        EXPECT_FALSE(frameExists(time)) << time;
    EXPECT_TRUE(frameExists("2025-03-07T12:00:00Z"));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM frame"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM ocrContent"), 1);
    EXPECT_EQ(db.searchTranscripts("spoken", 10).size(), 1u);
    // The figure is measured again after each deletion.
    EXPECT_TRUE(waitUntil([&] {
        return page.diskUsageLabel()->text().toStdString() ==
               ByteCountFormatter::fileString(StorageMaintenance::diskUsage(root.path()).bytes);
    }));
}

TEST_F(StorageDeletion, CancelInEitherAlertChangesNothing)
{
    const std::int64_t chunk = storedChunk("2025-03-07T10:00:00Z", "2025-03-07T10:00:10Z", "2025/03/07/10-00-00.mp4");
    storedFrame("2025-03-07T10:00:00Z", chunk);
    StorageSettingsView page(services);
    page.show();
    EXPECT_EQ(deleteRange(page, "2025-03-08T00:00:00Z", "2025-03-08T01:00:00Z"), "Deleted 0 frames and 0 video chunks.");

    page.rangeStartField()->setDateTime(local("2025-03-07T09:00:00Z"));
    page.deleteRangeButton()->click();
    EXPECT_EQ(page.rangeDeleteAlert()->text(), "Delete Screen Recordings?");
    answer(page.rangeDeleteAlert(), "Cancel");
    page.deleteAllButton()->click();
    EXPECT_EQ(page.deleteAllAlert()->text(), "Delete All Data?");
    EXPECT_EQ(page.deleteAllAlert()->informativeText(),
              "This will permanently delete all screenshots, audio recordings, and transcriptions. This cannot be "
              "undone.");
    answer(page.deleteAllAlert(), "Cancel");
    QTest::qWait(100);

    EXPECT_EQ(page.rangeDeleteAlert(), nullptr);
    EXPECT_EQ(page.deleteAllAlert(), nullptr);
    EXPECT_EQ(page.rangeResultLabel()->text(), "Deleted 0 frames and 0 video chunks.");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM frame"), 1);
    EXPECT_TRUE(db.getChunkInfo(chunk));
    EXPECT_TRUE(frameExists("2025-03-07T10:00:00Z"));
}

TEST_F(StorageDeletion, DeleteAllEmptiesTheRecordsAndMediaAndKeepsWhatThePagePromises)
{
    const char *bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const bool keyring = bus && *bus;
    const std::string account = "lumora_test_" + Crypto::toHex(Crypto::randomBytes(6));
    if (keyring) {
        ASSERT_TRUE(KeychainStore::set("sk-stays", account));
    }
    const fs::path &data = root.path();
    const std::vector<fs::path> leftovers{data / "db.sqlite.backup", data / "db.sqlite.backup-journal",
                                          data / "db_encrypted.sqlite", data / "db_encrypted.sqlite-wal",
                                          data / "db_encrypted.sqlite-shm"};
    const std::vector<fs::path> kept{data / ".encryption_key", data / "Models" / "Whisper" / "small" / "config.json",
                                     data / "huggingface" / "token", data / "notes.txt"};
    ASSERT_TRUE(fs::exists(data / ".encryption_key"));
    for (const fs::path &file : kept)
        if (!fs::exists(file))
            writeBytes(file, 64);
    // The user's own files in the media folders, under names close to Lumora's.
    const std::vector<fs::path> usersMedia{data / "audio/2025/03/07/meeting-notes.txt",
                                           data / "audio/2025/03/07/imported-photos.zip",
                                           data / "audio/2025/03/07/meeting-agenda.m4a.enc",
                                           data / "frames/2025/03/07/10-00-00-000.JPG"};
    for (const fs::path &file : usersMedia)
        writeBytes(file, 64);
    ASSERT_TRUE(db.execute("INSERT INTO superAttendee (name) VALUES ('Ada Contact')"));
    settings.defaults.set("retentionPeriod", "3months");

    struct Case
    {
        bool capturing;
        bool recordingAudio;
    };
    for (const Case &c : {Case{false, false}, Case{true, true}, Case{false, true}}) {
        SCOPED_TRACE(std::to_string(c.capturing) + std::to_string(c.recordingAudio));
        const std::int64_t chunk = storedChunk("2025-03-07T10:00:00Z", "2025-03-07T10:00:10Z", "2025/03/07/10-00-00.mp4");
        storedFrame("2025-03-07T10:00:00Z", chunk);
        storedFrame("2025-03-07T10:30:00Z", std::nullopt, "pending");
        const std::int64_t recording = insertRecording("2025-03-07T10:00:00Z");
        insertTranscript(recording, 0, "spoken words go");
        queue.enqueueJob(recording);
        writeBytes(data / "audio/2025/03/07/meeting-10-00-00-mic.m4a.enc", 500);
        for (const fs::path &file : leftovers)
            writeBytes(file, 4096);

        settings.defaults.remove("screenCaptureEnabled");
        std::unique_ptr<AppState> state = makeState();
        if (c.capturing)
            state->setIsCapturing(true);
        if (c.recordingAudio) {
            state->setIsAudioRecording(true);
            ASSERT_TRUE(waitUntil([&] { return recorder.isRecording(); }));
        }
        // The stopped recording is sealed in the background while the deletion runs.
        recorder.sealedFileOnStop = data / "audio/2025/03/07/meeting-10-30-00-mic.m4a.enc";
        const CaptureLog before = capture;
        services.appState = state.get();
        StorageSettingsView page(services);
        page.show();
        ASSERT_TRUE(waitUntil([&] { return page.diskUsageLabel()->text() != "Calculating..."; }));

        page.deleteAllButton()->click();
        answer(page.deleteAllAlert(), "Delete");
        // Nothing records into what goes: both switches are off before the store is touched.
        EXPECT_FALSE(state->isCapturing());
        EXPECT_FALSE(state->isAudioRecording());
        EXPECT_FALSE(recorder.isRecording());
        // Turned off, capture stays off at the next launch; left alone when it was off.
        EXPECT_EQ(settings.defaults.contains("screenCaptureEnabled"), c.capturing);
        EXPECT_FALSE(settings.defaults.boolValue("screenCaptureEnabled", false));
        EXPECT_EQ(capture.stops - before.stops, c.capturing ? 1 : 0);

        // Once done, the figure shows what remains, which is not nothing.
        QObject marker;
        std::optional<std::int64_t> remaining;
        maintenance.calculateDiskUsage(&marker, [&](const FileTree::Total &usage) { remaining = usage.bytes; });
        ASSERT_TRUE(waitUntil([&] { return remaining.has_value(); }));
        const std::string shown = ByteCountFormatter::fileString(*remaining);
        EXPECT_TRUE(waitUntil([&] { return page.diskUsageLabel()->text().toStdString() == shown; }))
            << page.diskUsageLabel()->text().toStdString() << " for " << shown;
        EXPECT_GT(*remaining, 0);
        // A sealing that ended after the deletion would have put its file back by now.
        recorder.waitForSealing();

        for (const char *table : {"frame", "ocrContent", "ocrBounds", "videoChunk", "audioSegment", "transcript",
                                  "transcriptionJob"})
            EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
        EXPECT_EQ(text("SELECT name FROM superAttendee"), "Ada Contact");
        // Of the media folders' files only the user's stay, and the page says how many.
        std::vector<fs::path> mediaLeft;
        for (const char *folder : StorageMaintenance::mediaFolders)
            for (const fs::directory_entry &entry : fs::recursive_directory_iterator(data / folder))
                if (!entry.is_directory())
                    mediaLeft.push_back(entry.path());
        std::sort(mediaLeft.begin(), mediaLeft.end());
        std::vector<fs::path> expectedLeft = usersMedia;
        std::sort(expectedLeft.begin(), expectedLeft.end());
        EXPECT_EQ(mediaLeft, expectedLeft);
        EXPECT_TRUE(page.deleteAllResultLabel()->isVisible());
        EXPECT_EQ(page.deleteAllResultLabel()->text().toStdString(),
                  "Deleted all recorded data. 4 other files in the media folders were left in place.");
        for (const fs::path &file : leftovers)
            EXPECT_FALSE(fs::exists(file)) << file;
        for (const fs::path &file : kept)
            EXPECT_TRUE(fs::exists(file)) << file;
        EXPECT_TRUE(fs::exists(data / "db.sqlite"));
        EXPECT_EQ(settings.defaults.string("retentionPeriod"), "3months");
        services.appState = nullptr;
    }
    if (keyring) {
        EXPECT_EQ(KeychainStore::get(account), "sk-stays");
        KeychainStore::remove(account);
    }
}

// A store that refuses a deletion (here a trigger, as a full disk would) keeps
// everything, rows and files alike, and the page says why instead of a result.
// Windows open on the recorded data follow a deletion at once, with no refresh
// by hand: the search window's hits, counts, strip thumbnails and meetings, and
// the workspace's meetings and its import line, show nothing that was deleted.
TEST_F(StorageDeletion, OpenWindowsShowNothingThatWasDeleted)
{
    ManualClock clock{*TimeFormatting::parseIso8601("2025-03-07T10:30:00Z")};
    DatabaseSearchStore searchStore{db};
    DatabaseTimelineStore timelineStore{db};
    ChunkManager chunks{root.path() / "chunks", frames, encryptor};
    FrameImageLoader loader{frames, timelineStore, chunks};
    DatabaseWorkspaceStore workspaceStore{db};
    enum class Deletion { all, range };
    for (const Deletion deletion : {Deletion::all, Deletion::range}) {
        SCOPED_TRACE(deletion == Deletion::all ? "Delete All" : "Delete Range");
        for (const char *time : {"2025-03-07T10:00:00Z", "2025-03-07T10:00:05Z", "2025-03-07T10:00:10Z"})
            storedFrame(time);
        const std::int64_t recording = insertRecording("2025-03-07T10:00:00Z", "/nowhere/a-mic.m4a", "completed", true);
        insertTranscript(recording, 0, "spoken words");

        SearchView search(SearchView::Services{searchStore, clock, timelineStore, loader, {}});
        search.resize(1100, 700);
        search.show();
        search.viewModel().setSearchQuery("storage");
        search.viewModel().performSearch();
        ASSERT_TRUE(waitUntil([&] { return !search.viewModel().isLoading() && !search.resultRows().empty(); }))
            << search.viewModel().searchResults().size();
        ASSERT_EQ(search.timeline()->frames().size(), 3u);
        search.viewModel().loadMeetings();
        ASSERT_EQ(search.viewModel().meetings().size(), 1u);
        SuperUserViewModel workspace(SuperUserViewModel::Services{workspaceStore, queue, encryptor, clock, root.path(),
                                                                  settings.defaults});
        workspace.loadData();
        workspace.selectMeeting(*db.getAudioSegment(recording));
        ASSERT_EQ(workspace.meetings().size(), 1u);

        StorageSettingsView page(services);
        page.show();
        if (deletion == Deletion::all) {
            page.deleteAllButton()->click();
            answer(page.deleteAllAlert(), "Delete");
            ASSERT_TRUE(waitUntil([&] { return page.deleteAllResultLabel()->isVisible(); }));
        } else {
            EXPECT_EQ(deleteRange(page, "2025-03-07T09:00:00Z", "2025-03-07T11:00:00Z"),
                      "Deleted 3 frames and 0 video chunks.");
        }

        ASSERT_TRUE(waitUntil([&] { return !search.viewModel().isLoading() && search.resultRows().empty(); }));
        EXPECT_EQ(search.viewModel().totalFrameCount(), 0);
        EXPECT_TRUE(search.viewModel().timelineFrames().empty());
        EXPECT_TRUE(search.timeline()->frames().empty());
        EXPECT_TRUE(search.timeline()->cells().empty());
        EXPECT_EQ(search.timeline()->footerText().left(15), QStringLiteral("0 frames loaded"));
        EXPECT_FALSE(search.viewModel().selectedFrame());
        const std::size_t meetingsLeft = deletion == Deletion::all ? 0u : 1u;
        EXPECT_EQ(search.viewModel().meetings().size(), meetingsLeft);
        EXPECT_EQ(workspace.meetings().size(), meetingsLeft);
        EXPECT_EQ(workspace.selectedMeetingId().has_value(), meetingsLeft == 1);
        if (meetingsLeft == 0) {
            EXPECT_TRUE(workspace.meetingTranscripts().empty());
        }
        if (deletion == Deletion::range) {
            ASSERT_FALSE(db.deleteAudioSegment(recording));
        }
    }
}

TEST_F(StorageDeletion, ADeletionTheStoreRefusesRemovesNothingAndThePageSaysWhy)
{
    const std::int64_t chunk = storedChunk("2025-03-07T10:00:00Z", "2025-03-07T10:00:10Z", "2025/a.mp4");
    storedFrame("2025-03-07T10:00:00Z", chunk);
    storedFrame("2025-03-07T10:30:00Z", std::nullopt, "pending");
    const std::int64_t recording = insertRecording("2025-03-07T10:00:00Z");
    insertTranscript(recording, 0, "spoken words stay");
    const fs::path track = root.path() / "audio" / "2025" / "03" / "07" / "meeting-10-00-00-mic.m4a.enc";
    writeBytes(track, 500);
    ASSERT_TRUE(db.execute("CREATE TRIGGER refuse BEFORE DELETE ON frame BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
    StorageSettingsView page(services);
    page.show();
    ConsoleCapture console;

    EXPECT_EQ(deleteRange(page, "2025-03-07T10:00:00Z", "2025-03-07T11:00:00Z"), "Nothing was deleted: disk full.");

    page.deleteAllButton()->click();
    answer(page.deleteAllAlert(), "Delete");
    ASSERT_TRUE(waitUntil([&] { return page.deleteAllFailureAlert() != nullptr; }));
    EXPECT_EQ(page.deleteAllFailureAlert()->text(), "Could Not Delete All Data");
    EXPECT_EQ(page.deleteAllFailureAlert()->informativeText(), "Nothing was deleted: disk full.");
    EXPECT_TRUE(console.contains("Database: Could not delete all content (disk full); nothing was deleted"));
    EXPECT_FALSE(console.contains("Database: Deleted the rows of all recorded content"));

    EXPECT_EQ(scalar("SELECT COUNT(*) FROM frame"), 2);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM videoChunk"), 1);
    EXPECT_EQ(db.searchTranscripts("spoken", 10).size(), 1u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM pendingDeletion"), 0);
    for (const char *time : {"2025-03-07T10:00:00Z", "2025-03-07T10:30:00Z"})
        EXPECT_TRUE(frameExists(time)) << time;
    EXPECT_TRUE(fs::exists(root.path() / "chunks" / "2025/a.mp4.enc"));
    EXPECT_TRUE(fs::exists(track));
}

// Lumora's own files that the system would not let go are counted on the
// result lines, apart from the user's files that Delete All leaves.
TEST_F(StorageDeletion, TheResultLinesSayHowManyOfLumorasFilesStayedApartFromTheUsers)
{
    const std::int64_t chunk = storedChunk("2025-03-07T10:00:00Z", "2025-03-07T10:00:10Z", "2025/03/07/10-00-00.mp4");
    storedFrame("2025-03-07T10:00:00Z", chunk);
    UnremovableFile heldChunk(root.path() / "chunks/2025/03/07/10-00-00.mp4.enc");
    if (!heldChunk.isHeld())
        GTEST_SKIP() << heldChunk.why();
    StorageSettingsView page(services);
    page.show();

    const fs::path heldChunkPath = root.path() / "chunks/2025/03/07/10-00-00.mp4.enc";
    EXPECT_EQ(deleteRange(page, "2025-03-07T09:00:00Z", "2025-03-07T11:00:00Z"),
              "Not all of 1 frames and 1 video chunks was deleted: their records went, but 1 of Lumora's files could "
              "not be removed (" + heldChunkPath.string() + " cannot be removed: Operation not permitted). The next "
              "start removes what stayed of Lumora's files.");

    const fs::path track = root.path() / "audio/2025/03/07/meeting-10-00-00-mic.m4a.enc";
    writeBytes(track, 500);
    UnremovableFile heldTrack(track);
    ASSERT_TRUE(heldTrack.isHeld()) << heldTrack.why();
    writeBytes(root.path() / "audio/2025/03/07/meeting-notes.txt", 64);
    page.deleteAllButton()->click();
    answer(page.deleteAllAlert(), "Delete");
    ASSERT_TRUE(waitUntil([&] { return page.deleteAllResultLabel()->isVisible(); }));
    EXPECT_EQ(page.deleteAllResultLabel()->text().toStdString(),
              "Not all recorded data was deleted: its records went, but 2 of Lumora's files could not be removed (" +
                  heldChunkPath.string() + " cannot be removed: Operation not permitted; " + track.string() +
                  " cannot be removed: Operation not permitted). The next start removes what stayed of Lumora's "
                  "files. 1 other file in the media folders was left in place.");
    EXPECT_TRUE(fs::exists(track));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM pendingDeletion WHERE kind = 'everything'"), 1);
}

// A failure inside Delete All's worker ends the deletion with its reason and
// Lumora goes on: before the store's rows went, nothing was deleted; after,
// the page says that the next start removes the rest, and the note for it stays.
TEST_F(StorageDeletion, AFailureInsideDeleteAllEndsItWithItsReason)
{
    storedFrame("2025-03-07T10:00:00Z");
    QObject context;
    std::optional<StorageMaintenance::AllDataDeletion> ended;
    maintenance.deleteAllData(
        &context, [&](const StorageMaintenance::AllDataDeletion &deletion) { ended = deletion; },
        [] { throw std::bad_alloc(); });
    ASSERT_TRUE(waitUntil([&] { return ended.has_value(); }));
    EXPECT_EQ(ended->failure, "it needed more memory than the process could have");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM frame"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM pendingDeletion"), 0);

    // After the rows and the files went, where it says what it removed.
    Console::setLogSink([](const std::string &line) {
        if (line.starts_with("Storage: Delete All deleted all recorded data"))
            throw std::bad_alloc();
    });
    StorageSettingsView page(services);
    page.show();
    page.deleteAllButton()->click();
    answer(page.deleteAllAlert(), "Delete");
    const bool shown = waitUntil([&] { return page.deleteAllResultLabel()->isVisible(); });
    Console::setLogSink({});
    ASSERT_TRUE(shown);
    EXPECT_EQ(page.deleteAllResultLabel()->text().toStdString(),
              "Not all recorded data was deleted: its records went, but removing the files stopped early (it needed "
              "more memory than the process could have). The next start removes what stayed of Lumora's files.");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM frame"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM pendingDeletion WHERE kind = 'everything'"), 1);
}

TEST_F(StorageDeletion, ANewPageStartsOverWithTheLastHourAndNoResult)
{
    SettingsView view(SettingsTab::storage, services);
    auto *page = dynamic_cast<StorageSettingsView *>(view.page());
    ASSERT_NE(page, nullptr);
    view.show();
    // Everything fits in the window: the page does not need to scroll.
    QTest::qWait(50);
    const auto *scroll = page->findChild<QScrollArea *>();
    ASSERT_NE(scroll, nullptr);
    EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0);
    EXPECT_GT(page->deleteAllButton()->mapTo(page, QPoint(0, 0)).y(), page->rangeResultLabel()->mapTo(page, QPoint(0, 0)).y());
    EXPECT_EQ(deleteRange(*page, "2025-03-08T00:00:00Z", "2025-03-08T01:00:00Z"), "Deleted 0 frames and 0 video chunks.");
    QTest::qWait(50);
    EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0) << "with the result line";

    QTest::mouseClick(view.tabButton(SettingsTab::general), Qt::LeftButton);
    QTest::mouseClick(view.tabButton(SettingsTab::storage), Qt::LeftButton);
    page = dynamic_cast<StorageSettingsView *>(view.page());
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->diskUsageLabel()->text(), "Calculating...");
    EXPECT_TRUE(page->rangeResultLabel()->isHidden());
    EXPECT_EQ(page->rangeStartField()->dateTime().secsTo(page->rangeEndField()->dateTime()), 3600);
    EXPECT_LE(std::abs(page->rangeEndField()->dateTime().secsTo(QDateTime::currentDateTime())), 5);
    EXPECT_TRUE(waitUntil([&] { return page->diskUsageLabel()->text() != "Calculating..."; }));
}

} // namespace

// A deletion's first sentence says whether all of Lumora's data went: when a
// frames day folder could not be read, it says what stayed, naming the folder
// with why, before anything else; files that are not Lumora's never make a
// deletion partial.
TEST_F(StorageDeletion, TheFirstSentenceOfADeletionSaysWhatStayed)
{
    storedFrame("2025-03-07T10:00:00Z");
    const fs::path day = frames.fullPath(frameImagePath("2025-03-07T10:00:00Z")).parent_path();
    std::optional<StorageMaintenance::AllDataDeletion> deleted;
    {
        UnreadableFolder unread(day);
        if (!unread.isHeld())
            GTEST_SKIP() << unread.why();
        deleted = maintenance.deleteAllDataNow();
    }
    const DeletionResult all{QStringLiteral("Deleted all recorded data"),
                             QStringLiteral("Not all recorded data was deleted: its records went")};
    EXPECT_EQ(deletionResultText(all, deleted->files).toStdString(),
              "Not all recorded data was deleted: its records went, but 1 folder in the media folders could not be "
              "read, and what it holds stays (" + day.string() + " cannot be opened: Permission denied). The next "
              "start removes what stayed of Lumora's files.");

    MediaFileNames::Tally othersOnly;
    othersOnly.removed = 3;
    othersOnly.othersLeft = 2;
    EXPECT_EQ(deletionResultText(all, othersOnly).toStdString(),
              "Deleted all recorded data. 2 other files in the media folders were left in place.");
    MediaFileNames::Tally manyLeft;
    manyLeft.ownLeft = 5;
    manyLeft.leftFiles = {"a", "b", "c", "d", "e"};
    EXPECT_EQ(deletionResultText(all, manyLeft).toStdString(),
              "Not all recorded data was deleted: its records went, but 5 of Lumora's files could not be removed (a; "
              "b; c; and 2 more). The next start removes what stayed of Lumora's files.");
}
