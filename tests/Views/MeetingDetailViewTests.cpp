#include "LayoutChecks.h"
#include "MeetingDetailFixture.h"

#include "App/NotificationCenter.h"
#include "Platform/Core/Paths.h"
#include "Platform/Core/StopSignal.h"
#include "Storage/DatabaseWorkspaceStore.h"
#include "Support/ConverterScripts.h"
#include "Support/UnreadableFolder.h"
#include "Support/UnremovableFile.h"
#include "Views/AudioImporter.h"
#include "Views/AudioModelRow.h"
#include "Views/MeetingDetailWindowController.h"
#include "Views/MeetingMarkdown.h"
#include "Views/PopoverStyle.h"
#include "Views/RegeneratePopover.h"
#include "Views/TranscriptListModel.h"
#include "Views/TranscriptRowDelegate.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileInfo>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>

#include <cmath>
#include <fstream>
#include <functional>
#include <malloc.h>
#include <unistd.h>

namespace {

using Rows = std::vector<std::pair<double, double>>;

Rows spans(const std::vector<TranscriptRecord> &rows)
{
    Rows result;
    for (const TranscriptRecord &row : rows)
        result.emplace_back(row.startOffset, row.endOffset);
    return result;
}

std::vector<std::filesystem::path> folderEntries(const std::filesystem::path &folder)
{
    std::vector<std::filesystem::path> entries;
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator(folder, ignored))
        entries.push_back(entry.path());
    return entries;
}

class MeetingDetailViewTest : public MeetingDetailFixture
{};

// Kibibytes of a "Vm..." line of /proc/self/status ("VmRSS", "VmHWM").
std::uint64_t statusKiB(const std::string &key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key + ":", 0) == 0)
            return std::stoull(line.substr(key.size() + 1));
    return 0;
}

// A 48 kHz stereo 16-bit WAV file of `seconds`, silent but for a second of a
// tone at each given start: sparse on disk, so that a file of gigabytes
// takes no time to write nor room to hold.
void writeSparseWav(const std::filesystem::path &path, std::uint32_t seconds,
                    const std::vector<std::pair<std::uint32_t, double>> &tones)
{
    constexpr std::uint32_t rate = 48000;
    constexpr std::uint32_t frameBytes = 4;
    const std::uint32_t dataBytes = seconds * rate * frameBytes;
    Bytes header;
    const auto text = [&](const char *word) {
        for (int i = 0; i < 4; ++i)
            header.push_back(std::uint8_t(word[i]));
    };
    const auto number = [&](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            header.push_back(std::uint8_t(value >> (8 * i)));
    };
    text("RIFF");
    number(36 + dataBytes, 4);
    text("WAVE");
    text("fmt ");
    number(16, 4);
    number(1, 2); // PCM
    number(2, 2);
    number(rate, 4);
    number(rate * frameBytes, 4);
    number(frameBytes, 2);
    number(16, 2);
    text("data");
    number(dataBytes, 4);
    FileIO::writeFile(path, header);
    ASSERT_EQ(::truncate(path.c_str(), off_t(header.size()) + off_t(dataBytes)), 0);

    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    for (const auto &[start, frequency] : tones) {
        Bytes tone;
        for (std::uint32_t i = 0; i < rate; ++i) {
            const auto sample = std::int16_t(std::lround(16000 * std::sin(2 * M_PI * frequency * i / rate)));
            for (int channel = 0; channel < 2; ++channel) {
                tone.push_back(std::uint8_t(std::uint16_t(sample) & 0xff));
                tone.push_back(std::uint8_t(std::uint16_t(sample) >> 8));
            }
        }
        file.seekp(std::streamoff(header.size()) + std::streamoff(start) * rate * frameBytes);
        file.write(reinterpret_cast<const char *>(tone.data()), std::streamsize(tone.size()));
    }
    ASSERT_TRUE(file.flush());
}

// Every file below `folder`, by its path from there.
std::vector<std::string> filesBelow(const std::filesystem::path &folder)
{
    std::vector<std::string> files;
    std::error_code ignored;
    for (auto entry = std::filesystem::recursive_directory_iterator(folder, ignored);
         entry != std::filesystem::recursive_directory_iterator(); entry.increment(ignored))
        if (!entry->is_directory())
            files.push_back(std::filesystem::relative(entry->path(), folder).string());
    return files;
}

// Loading -------------------------------------------------------------------------

TEST_F(MeetingDetailViewTest, RowsSpanningTheWholeRecordingAreHiddenWhileOthersRemain)
{
    const struct
    {
        std::optional<double> duration;
        Rows stored;
        Rows shown;
    } cases[] = {
        {12.5, {{0, 12.5}, {0, 3.0}, {3.0, 7.5}}, {{0, 3.0}, {3.0, 7.5}}},
        {12.5, {{0, 12.5}}, {{0, 12.5}}},
        {std::nullopt, {{0, 0}, {1, 2}}, {{1, 2}}},
        {60, {{5, 6}, {1, 3}, {1, 2}}, {{1, 3}, {1, 2}, {5, 6}}}, // equal starts keep the store's order
    };
    for (const auto &c : cases) {
        const std::int64_t id = insertRecording("2025-03-07T15:00:00Z", std::nullopt, "/nowhere/a.m4a", c.duration);
        for (const auto &[start, end] : c.stored)
            insertRow(id, start, end, "words");
        MeetingDetailView &view = open(id);
        EXPECT_EQ(spans(view.transcripts()), c.shown);
    }
}

TEST_F(MeetingDetailViewTest, TheScreenshotFollowsThePlaybackPosition)
{
    // Frames at 10:00:00 (in a video chunk), 10:00:05 and 10:00:10 local time.
    const std::int64_t chunk = makeChunk(1);
    storeFile(picture(64, 32, 120), "img/five.jpg");
    storeFile(picture(64, 32, 200), "img/ten.jpg");
    const std::string start = TimeFormatting::iso8601(base);
    insertFrame("img/gone.jpg", 0, chunk, 0);
    insertFrame("img/five.jpg", 5);
    insertFrame("img/ten.jpg", 10);
    const std::int64_t id =
        insertRecording(start, TimeFormatting::iso8601(base + std::chrono::seconds(12)), "/nowhere/a.m4a", 12.0);
    MeetingDetailView &view = open(id);
    ASSERT_EQ(view.frames().size(), 3u);
    const auto red = [&view] { return view.currentFrame().isNull() ? -1 : qRed(view.currentFrame().pixel(2, 2)); };
    const auto shows = [&](int expected) { return waitFor([&] { return std::abs(red() - expected) < 12; }); };

    // It opens on the newest screenshot while the position reads 0:00.
    EXPECT_EQ(view.currentFrameIndex(), 0);
    EXPECT_TRUE(shows(200)) << red();

    const struct
    {
        double position;
        int index;
        int red;
    } steps[] = {
        {0, 2, 20},    // the one in the chunk
        {5.2, 1, 120},
        {7.5, 0, 200}, // as far from :05 as from :10: the later screenshot wins
        {2.4, 2, 20},
    };
    for (const auto &step : steps) {
        view.seek(step.position);
        EXPECT_EQ(view.currentFrameIndex(), step.index) << step.position;
        EXPECT_TRUE(shows(step.red)) << step.position << " shows " << red();
    }
}

TEST_F(MeetingDetailViewTest, MissingScreenshotsShowThePlaceholder)
{
    storeFile(picture(64, 32, 90), "img/own.jpg");
    const std::string start = TimeFormatting::iso8601(base);
    const std::string end = TimeFormatting::iso8601(base + std::chrono::seconds(10));
    // A chunk row that is missing: the frame's own file answers.
    insertFrame("img/own.jpg", 1, 4242, 0);
    const std::int64_t withFile = insertRecording(start, end, "/nowhere/a.m4a", 10.0);
    MeetingDetailView &found = open(withFile);
    EXPECT_TRUE(waitFor([&] { return !found.currentFrame().isNull(); }));

    // Without an end time nothing is read.
    const std::int64_t openEnded = insertRecording(start, std::nullopt, "/nowhere/a.m4a", 10.0);
    EXPECT_TRUE(open(openEnded).frames().empty());

    // A frame whose file is gone and whose chunk fails leaves the placeholder.
    EXPECT_TRUE(database.execute("DELETE FROM frame"));
    insertFrame("img/none.jpg", 2);
    MeetingDetailView &missing = show(withFile);
    QSignalSpy changed(&missing, &MeetingDetailView::currentFrameChanged);
    EXPECT_TRUE(changed.wait(2000));
    EXPECT_TRUE(missing.currentFrame().isNull());
}

// Playback -------------------------------------------------------------------------

TEST_F(MeetingDetailViewTest, SealedTracksPlayWithoutAPlainCopyAndThePlainOnesStay)
{
    // A private folder of this test's own: other tests running beside it write
    // and remove their copies in the shared one.
    const std::filesystem::path runtime = root.path() / "runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    const ScopedEnvironment environment("XDG_RUNTIME_DIR", runtime);
    const std::filesystem::path temporary = Paths::privateTemporaryDirectory();
    const auto before = folderEntries(temporary);
    const std::string sealed = sealedMeeting("sealed");
    const std::filesystem::path plain = root.path() / "plain.m4a";
    ASSERT_TRUE(AudioSignal::makeFile(plain, "sine=frequency=300:duration=1", "-ac 1 -ar 48000 -c:a aac"));

    const struct
    {
        std::string path;
        std::string source;
        bool systemTrack;
        MeetingAudioMode mode;
    } cases[] = {
        {sealed, "meeting:both:speakers", true, MeetingAudioMode::mic},
        {sealed, "meeting:both:headphones", true, MeetingAudioMode::both},
        {sealed, "meeting:mic", true, MeetingAudioMode::both}, // found by its "-mic.m4a" path
        {plain.string(), "imported", false, MeetingAudioMode::both},
    };
    for (const auto &c : cases) {
        MeetingDetailView &view = open(insertRecording("2025-03-07T15:00:00Z", std::nullopt, c.path, 2.0, c.source));
        EXPECT_EQ(view.hasSystemTrack(), c.systemTrack) << c.source;
        EXPECT_EQ(view.audioMode(), c.mode) << c.source;
        EXPECT_NEAR(view.duration(), c.systemTrack ? 2.0 : 1.0, 0.1) << c.source;
        view.startPlayback();
        EXPECT_GT(output.pull(4800).soundingFrames, 0u) << c.source;
        EXPECT_EQ(folderEntries(temporary), before) << "no decrypted copy on disk";
        view.close();
        views.pop_back();
    }
    EXPECT_TRUE(std::filesystem::exists(plain));
    EXPECT_TRUE(std::filesystem::exists(sealed + ".enc"));
}

// An import of two hours and a minute of WAV (1.39 GB, more than the
// whole-file read of a sealed track used to allow) plays from its start and
// from its end while the process's memory stays far below the file's size,
// and no plain copy of it is on disk while it plays or after the window closes.
// The peak is read from the opening on: ctest runs each case in a process of its own.
TEST_F(MeetingDetailViewTest, AnImportOfAnySizePlaysWithinBoundedMemoryAndLeavesNoPlainCopy)
{
    {
        const std::filesystem::path runtime = root.path() / "runtime";
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        const ScopedEnvironment environment("XDG_RUNTIME_DIR", runtime);
        const std::filesystem::path temporary = Paths::privateTemporaryDirectory();
        // The import goes into the store's own data root; its 1.4 GB track is
        // removed as soon as the case ends.
        struct Recordings
        {
            std::filesystem::path folder;
            std::filesystem::path path() const { return folder; }
            ~Recordings()
            {
                std::error_code ignored;
                std::filesystem::remove_all(folder / "audio", ignored);
            }
        } dataRoot{root.path()};
        TemporaryDirectory sources;
        const std::filesystem::path source = sources.path() / "two hours.wav";
        constexpr std::uint32_t seconds = 2 * 3600 + 60;
        writeSparseWav(source, seconds, {{0, 440}, {2 * 3600, 660}});
        ASSERT_GT(std::filesystem::file_size(source), 1'382'404'096u);

        DatabaseWorkspaceStore workspace(database);
        const AudioImporter importer(workspace, encryptor, dataRoot.path());
        const AudioImporter::Outcome imported = importer.importFile(source, std::chrono::system_clock::now());
        ASSERT_TRUE(imported.recording) << imported.error;
        std::filesystem::remove(source);
        const std::vector<std::string> sealedOnly = filesBelow(dataRoot.path() / "audio");
        ASSERT_EQ(sealedOnly.size(), 1u);
        ASSERT_TRUE(sealedOnly[0].ends_with(".wav.enc")) << sealedOnly[0];

        // The peak from here on is the opening's and the playing's.
        ::malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";
        const std::uint64_t startKiB = statusKiB("VmRSS");
        MeetingDetailView &view = show(imported.recording->id);
        ASSERT_TRUE(waitUntil([&] { return !view.isAudioLoading(); }, timeForLiveProgram(std::chrono::seconds(60))));
        ASSERT_NEAR(view.duration(), seconds, 1);
        const auto heard = [&](double frequency) {
            const MemoryAudioOutput::Buffer buffer = output.pull(24000);
            const std::vector<float> mono = AudioSignal::mono(buffer.samples, 2);
            return AudioSignal::level(mono, 48000, frequency);
        };
        view.startPlayback();
        output.pull(4800); // the time stretch's first buffer
        const double startLow = heard(440), startHigh = heard(660);
        EXPECT_GT(startLow, 10 * startHigh) << startLow << " " << startHigh;
        view.seek(2 * 3600 + 0.2);
        output.pull(4800);
        const double endLow = heard(440), endHigh = heard(660);
        EXPECT_GT(endHigh, 10 * endLow) << endLow << " " << endHigh;
        EXPECT_EQ(filesBelow(dataRoot.path() / "audio"), sealedOnly);
        EXPECT_EQ(filesBelow(temporary), std::vector<std::string>{});

        const std::uint64_t grownKiB = statusKiB("VmHWM") - startKiB;
        EXPECT_LT(grownKiB, 128u * 1024) << "the peak rose by " << grownKiB / 1024 << " MiB";
        view.close();
        views.clear();
        EXPECT_EQ(filesBelow(dataRoot.path() / "audio"), sealedOnly);
        EXPECT_EQ(filesBelow(temporary), std::vector<std::string>{});
    }
}

// A sealed track larger than any container can be is refused in one line that
// says so, before a byte of it is read; a sparse file stands in for it.
TEST_F(MeetingDetailViewTest, ATrackLargerThanAnySealedFileIsRefusedInOneLine)
{
    ConsoleCapture console;
    std::filesystem::create_directories(recordingsFolder());
    const std::filesystem::path plain = recordingsFolder() / "imported-10-00-00.wav";
    auto sealed = plain;
    sealed += ".enc";
    Bytes header = bytesOf("LUMF");
    header.push_back(1);
    header.resize(FileEncryptor::headerSize);
    FileIO::writeFile(sealed, header);
    ASSERT_EQ(::truncate(sealed.c_str(), off_t(1) << 37), 0);

    MeetingDetailView &view = open(insertRecording("2025-03-07T15:00:00Z", std::nullopt, plain.string(), 7200.0,
                                                   "imported"));
    EXPECT_EQ(console.linesStartingWith("FileEncryptor: "),
              std::vector<std::string>{"FileEncryptor: Failed to decrypt " + plain.string() + ": Could not read " +
                                       sealed.string() + ": it is larger than the 68719476737 bytes it may hold"});
    EXPECT_EQ(view.duration(), 0);
    view.startPlayback();
    EXPECT_EQ(output.pull(4800).soundingFrames, 0u);
}

// A plain track whose name is a link to a user's file outside the data root,
// or a second name of one, is refused in one line: the user's file is never
// opened, nothing of it is played, and it stays as it was.
TEST_F(MeetingDetailViewTest, APlainTrackThatIsALinkOrASecondNameOfAUsersFileIsNeverRead)
{
    const std::filesystem::path outside = root.path() / "outside";
    std::filesystem::create_directories(outside);
    const std::filesystem::path usersFile = outside / "interview.m4a";
    ASSERT_TRUE(AudioSignal::makeFile(usersFile, "sine=frequency=300:duration=1", "-ac 1 -ar 48000 -c:a aac"));
    const Bytes usersBytes = FileIO::readFile(usersFile, UINT64_MAX);
    std::filesystem::create_directories(recordingsFolder());
    const std::filesystem::path track = recordingsFolder() / "meeting-05-00-00-mic.m4a";

    const struct
    {
        const char *what;
        std::function<void()> plant;
        std::string predicate;
    } cases[] = {
        {"a link", [&] { std::filesystem::create_symlink(usersFile, track); }, "is a link, not a plain file"},
        {"a second name", [&] { std::filesystem::create_hard_link(usersFile, track); }, "has 2 names, not one"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(track);
        c.plant();
        ConsoleCapture console;
        ReadWatch watch(usersFile);
        MeetingDetailView &view = open(insertRecording("2025-03-07T10:00:00Z", std::nullopt, track.string(), 1.0,
                                                       "meeting:mic"));
        EXPECT_EQ(console.linesStartingWith("FileEncryptor: Could not"),
                  std::vector<std::string>{"FileEncryptor: Could not play " + track.string() + ": it " + c.predicate});
        EXPECT_EQ(view.duration(), 0);
        view.startPlayback();
        EXPECT_EQ(output.pull(4800).soundingFrames, 0u);
        EXPECT_EQ(watch.reads(), std::vector<std::string>{});
        EXPECT_EQ(FileIO::readFile(usersFile, UINT64_MAX), usersBytes);
        view.close();
        views.pop_back();
    }
}

TEST_F(MeetingDetailViewTest, TransportMovesWithinTheRecording)
{
    MeetingDetailView &view = open(insertRecording("2025-03-07T15:00:00Z", std::nullopt, sealedMeeting("skip", 12.0),
                                                   12.0));
    ASSERT_NEAR(view.duration(), 12.0, 0.1);
    const struct
    {
        double from;
        double by;
        double to;
    } cases[] = {{4, -10, 0}, {5, 10, 12}, {1, 10, 11}, {0, -10, 0}};
    for (const auto &c : cases) {
        view.seek(c.from);
        view.skip(c.by);
        EXPECT_NEAR(view.currentTime(), std::min(c.to, view.duration()), 0.01) << c.from << " " << c.by;
    }
    view.setPlaybackRate(1.5f);
    EXPECT_EQ(view.player().rate(), 1.5f);
    view.setAudioMode(MeetingAudioMode::system);
    EXPECT_EQ(view.player().audibleRoles(), std::set<AudioTrackRole>{AudioTrackRole::system});
    view.seek(65.4);
    EXPECT_EQ(view.elapsedText(), "1:05");
    EXPECT_EQ(view.totalText(), "0:12");
}

TEST_F(MeetingDetailViewTest, PlayAtTheEndStartsAgainAndAPressOnTheTrackSeeksThere)
{
    MeetingDetailView &view = open(insertRecording("2025-03-07T15:00:00Z", std::nullopt, sealedMeeting("track", 12.0),
                                                   12.0));
    ASSERT_NEAR(view.duration(), 12.0, 0.1);

    // Play at the end: from the beginning, and heard.
    view.seek(view.duration());
    view.startPlayback();
    EXPECT_TRUE(view.player().isPlaying());
    EXPECT_LT(view.player().currentTime(), 0.5);
    EXPECT_LT(view.currentTime(), 0.5);
    EXPECT_GT(output.pull(4800).soundingFrames, 0u);
    view.stopPlayback();

    // A press on the track, away from the handle, moves there; so does one while playing.
    auto *slider = view.findChild<QSlider *>(QStringLiteral("positionSlider"));
    ASSERT_TRUE(slider);
    QStyleOptionSlider option;
    option.initFrom(slider);
    option.orientation = Qt::Horizontal;
    option.minimum = slider->minimum();
    option.maximum = slider->maximum();
    option.sliderPosition = slider->sliderPosition();
    const QRect groove = slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, slider);
    const QRect handle = slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider);
    const auto pointAt = [&](double share) {
        const int x = groove.x() + handle.width() / 2 + int(share * (groove.width() - handle.width()));
        return QPoint(x, groove.center().y());
    };
    for (const auto &[share, playing] : {std::pair{0.75, false}, std::pair{0.25, true}}) {
        SCOPED_TRACE(share);
        if (playing)
            view.startPlayback();
        QTest::mousePress(slider, Qt::LeftButton, {}, pointAt(share));
        QTest::mouseRelease(slider, Qt::LeftButton, {}, pointAt(share));
        EXPECT_NEAR(view.currentTime(), share * 12.0, 0.3);
        EXPECT_NEAR(view.player().currentTime(), share * 12.0, 0.3);
        EXPECT_EQ(view.player().isPlaying(), playing);
    }
}

TEST_F(MeetingDetailViewTest, ClosingTheWindowStopsTheAudioAtOnce)
{
    const std::int64_t id = insertRecording("2025-03-07T15:00:00Z", std::nullopt, sealedMeeting("close"), 2.0);
    MeetingDetailView &view = open(id);
    view.startPlayback();
    ASSERT_TRUE(view.player().isPlaying());
    NotificationCenter::shared().post("com.lumora.meetingDetailWindowClosing");
    EXPECT_FALSE(view.isPlaying());
    EXPECT_FALSE(view.player().isPlaying());
    EXPECT_EQ(output.pull(4800).soundingFrames, 0u);
}

// Transcript list and search -------------------------------------------------------

class TranscriptSearchTest : public MeetingDetailViewTest
{
protected:
    void SetUp() override
    {
        id = insertRecording("2025-03-07T15:00:00Z", std::nullopt, "/nowhere/a.m4a", 60.0);
        insertRow(id, 1, 4, "The budget is due", "You");
        insertRow(id, 5, 9, "BUDGET twice: budget!", "Others 1");
        insertRow(id, 10, 14, "Un café <b>noir</b> &amp; rien", "Others 2");
        insertRow(id, 15, 20, "Budget again", "You");
    }
    std::int64_t id = 0;
};

TEST_F(TranscriptSearchTest, QueriesMatchIgnoringCaseAndDiacritics)
{
    MeetingDetailView &view = open(id);
    const struct
    {
        QString query;
        std::vector<int> rows;
        QString label;
    } cases[] = {
        {"  budget \t", {0, 1, 3}, "1 of 3"},
        {"cafe", {2}, "1 of 1"},
        {"CAFÉ", {2}, "1 of 1"},
        {"<b>", {2}, "1 of 1"}, // markup-looking text is plain text
        {"nothing", {}, "No matches"},
        {"   ", {}, "No matches"},
    };
    for (const auto &c : cases) {
        view.setTranscriptQuery(c.query);
        std::vector<int> rows;
        for (std::int64_t match : view.search().matchIds())
            rows.push_back(*view.listModel().indexOf(match));
        EXPECT_EQ(rows, c.rows) << c.query.toStdString();
        EXPECT_EQ(view.search().matchCountLabel(), c.label) << c.query.toStdString();
        if (!c.rows.empty()) {
            EXPECT_DOUBLE_EQ(view.currentTime(), view.transcripts()[c.rows.front()].startOffset)
                << "typing moves playback to the first match";
        }
    }
}

TEST_F(TranscriptSearchTest, StepsWrapAroundAndOnlyAChangedIndexMovesPlayback)
{
    MeetingDetailView &view = open(id);
    view.setTranscriptQuery("budget");
    const struct
    {
        int step;
        QString label;
        double position;
    } steps[] = {{1, "2 of 3", 5}, {1, "3 of 3", 15}, {1, "1 of 3", 1}, {-1, "3 of 3", 15}};
    for (const auto &s : steps) {
        view.stepMatch(s.step);
        EXPECT_EQ(view.search().matchCountLabel(), s.label);
        EXPECT_DOUBLE_EQ(view.currentTime(), s.position);
    }

    // One match: stepping keeps the index, and playback stays where the user put it.
    view.setTranscriptQuery("café");
    view.tapRow(0);
    view.stepMatch(1);
    view.stepMatch(-1);
    EXPECT_EQ(view.search().currentMatchIndex(), 0);
    EXPECT_DOUBLE_EQ(view.currentTime(), 1);
    EXPECT_EQ(view.search().currentMatchId(), view.transcripts()[2].id) << "a tap keeps the current match";

    // Clearing removes the matches and leaves the position alone.
    view.setTranscriptQuery("");
    EXPECT_TRUE(view.search().matchIds().empty());
    EXPECT_DOUBLE_EQ(view.currentTime(), 1);
}

TEST_F(TranscriptSearchTest, RowsMarkEveryOccurrenceInTheOriginalText)
{
    MeetingDetailView &view = open(id);
    const TranscriptListModel &model = view.listModel();
    view.setTranscriptQuery("budget");
    using Range = FoldedText::Range;
    EXPECT_EQ(model.highlights(1), (std::vector<Range>{{0, 6}, {14, 6}}));
    EXPECT_TRUE(model.isCurrentMatch(0));
    EXPECT_FALSE(model.isCurrentMatch(1));
    view.setTranscriptQuery("noir");
    EXPECT_EQ(model.highlights(2), (std::vector<Range>{{11, 4}})) << "offsets count the tags as typed";
    EXPECT_EQ(model.data(model.index(2), Qt::DisplayRole).toString(), "Un café <b>noir</b> &amp; rien");

    // Active rows: half-open spans of the playback position.
    view.seek(4);
    EXPECT_FALSE(model.isActive(0));
    view.seek(5);
    EXPECT_TRUE(model.isActive(1));
    EXPECT_EQ(model.firstActiveRow(), 1);
}

TEST(TranscriptRowDelegateTest, SpeakersTakeTheirColours)
{
    const auto palette = [](int i) { return TranscriptRowDelegate::paletteColor(i); };
    const struct
    {
        const char *speaker;
        QColor color;
    } cases[] = {
        {"You", PopoverStyle::blue()},      {"You 1", PopoverStyle::blue()},  {"Others", palette(0)},
        {"Others 1", palette(0)},           {"Others 2", palette(1)},         {"Speaker 2", palette(1)},
        {"Speaker 8", palette(0)},          {"Speaker 0", palette(0)},        {"Speaker 7", palette(6)},
        {"Alice", PopoverStyle::purple()},  {"Other 3", palette(2)},          {"Speaker x", palette(0)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TranscriptRowDelegate::speakerColor(c.speaker), c.color) << c.speaker;
}

// Copy -----------------------------------------------------------------------------

TEST(MeetingMarkdownTest, WritesHeaderAndSpeakerBlocks)
{
    const ScopedEnvironment timeZone("TZ", "America/New_York");
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("en_US"), status);
    const auto row = [](double start, std::string text, std::string speaker) {
        TranscriptRecord record;
        record.startOffset = start;
        record.text = std::move(text);
        record.speaker = std::move(speaker);
        return record;
    };
    const std::vector<TranscriptRecord> conversation{row(5, " Hello\t", "You"), row(9.9, "Second", "You"),
                                                     row(65, "Hi", "Others"), row(754.6, "Bye", "You")};
    const struct
    {
        const char *name;
        std::string startTime;
        std::optional<double> duration;
        std::vector<TranscriptRecord> rows;
        std::string expected;
    } cases[] = {
        {"full", "2025-03-03T19:05:00Z", 754.6, conversation,
         "# Meeting Transcript\n\n**Date:** March 3, 2025 at 2:05 PM\n**Duration:** 12m 34s\n\n---\n\n"
         "**You** _(0:05)_\n\nHello\nSecond\n\n**Others** _(1:05)_\n\nHi\n\n**You** _(12:34)_\n\nBye\n"},
        {"no duration", "2025-03-03T19:05:00Z", std::nullopt, {row(0, "x", "You")},
         "# Meeting Transcript\n\n**Date:** March 3, 2025 at 2:05 PM\n\n---\n\n**You** _(0:00)_\n\nx\n"},
        {"no start", "yesterday", 10.0, {row(3, "x", "You")}, "**You** _(0:03)_\n\nx\n"},
        {"no rows", "2025-03-03T19:05:00Z", 59.0, {},
         "# Meeting Transcript\n\n**Date:** March 3, 2025 at 2:05 PM\n**Duration:** 0m 59s\n\n---\n"},
        {"blank rows", "nope", std::nullopt,
         {row(1, "  ", "You"), row(2, "a", "You"), row(3, "\t", "You"), row(4, "b", "You")},
         "**You** _(0:02)_\n\na\n\nb\n"},
        {"markup kept", "nope", std::nullopt, {row(0, "<b>*x*</b>", "Speaker 1")},
         "**Speaker 1** _(0:00)_\n\n<b>*x*</b>\n"},
    };
    for (const auto &c : cases) {
        AudioSegmentRecord recording;
        recording.startTime = c.startTime;
        recording.duration = c.duration;
        EXPECT_EQ(MeetingMarkdown::format(recording, c.rows), c.expected) << c.name;
    }
}

TEST_F(MeetingDetailViewTest, CopyPutsTheMarkdownOnTheClipboard)
{
    const std::int64_t id = insertRecording("bad time", std::nullopt, "/nowhere/a.m4a", 5.0);
    insertRow(id, 1, 2, "Hello", "You");
    MeetingDetailView &view = open(id);
    view.copyTranscript();
    EXPECT_EQ(QApplication::clipboard()->text(), "**You** _(0:01)_\n\nHello\n");
}

// Re-transcription -------------------------------------------------------------------

TEST(RegeneratePopoverTest, ExplainsTheSpeakerChoiceForTheRecordingsTracks)
{
    const QString others = "Remote participants become \"Others 1\", \"Others 2\", … instead of one \"Others\".";
    const QString you = "Only your mic track is split. Choose \"Others\" or \"Both\" to separate remote participants.";
    const QString single = "This recording has a single track, so its speakers become \"Speaker 1\", \"Speaker 2\", …";
    const struct
    {
        const char *source;
        SmartSpeakerMode mode;
        QString text;
    } cases[] = {
        {"meeting:both:headphones", SmartSpeakerMode::off, ""},
        {"meeting:both:headphones", SmartSpeakerMode::others, others},
        {"meeting:both:speakers", SmartSpeakerMode::both, others},
        {"meeting:both:speakers", SmartSpeakerMode::you, you},
        {"meeting:both", SmartSpeakerMode::others, single}, // the older tag
        {"imported", SmartSpeakerMode::you, single},
    };
    for (const auto &c : cases) {
        RegeneratePopover popover(c.source, {"openai_whisper-base.en", c.mode}, {"openai_whisper-base.en"});
        EXPECT_EQ(popover.explanationText(), c.text) << c.source;
    }
    EXPECT_EQ(RegeneratePopover::downloadNotice("openai_whisper-base.en"), "Model will be downloaded first (~145 MB)");
    EXPECT_EQ(RegeneratePopover::downloadNotice("openai_whisper-medium.en"), "Model will be downloaded first (~1.5 GB)");
    EXPECT_EQ(RegeneratePopover::downloadNotice("custom"), "Model will be downloaded first (~Unknown)");

    RegeneratePopover popover("imported", {"openai_whisper-base.en", SmartSpeakerMode::off}, {"openai_whisper-base.en"},
                              {"openai_whisper-small.en"});
    EXPECT_EQ(popover.downloadNoticeText(), "");
    EXPECT_EQ(popover.modelMenu()->itemText(1), "Medium (Not downloaded)");
    popover.setModelId("openai_whisper-small.en");
    EXPECT_EQ(popover.downloadNoticeText(), "Model will be downloaded first (~488 MB)");
    EXPECT_TRUE(popover.regenerateButton()->isEnabled());
}

// A model the hub does not serve in a form that loads here is converted by the
// user: the popover shows the converter's command and starts no download.
TEST(RegeneratePopoverTest, AModelTheHubCannotBringShowsTheConverter)
{
    RegeneratePopover popover("imported", {"openai_whisper-large-v3", SmartSpeakerMode::off}, {"openai_whisper-base.en"});
    EXPECT_EQ(popover.downloadNoticeText(),
              "Model must be converted first: " + AudioModelRow::converterScript() + " large-v3.pt multilingual.tiktoken");
    EXPECT_FALSE(popover.regenerateButton()->isEnabled());
    // The command is whole in the popover's width.
    popover.show();
    for (const std::string &problem :
         LayoutChecks::textProblemsAtSizes(&popover, {popover.size()}, QStringLiteral("regenerate-converter")))
        ADD_FAILURE() << problem;
    popover.setModelId("openai_whisper-base.en");
    EXPECT_EQ(popover.downloadNoticeText(), "");
    EXPECT_TRUE(popover.regenerateButton()->isEnabled());
    // Once the hub says it serves the model, the download is offered again.
    popover.setModelId("openai_whisper-large-v3");
    popover.setDownloadableModelIds({"openai_whisper-large-v3"});
    EXPECT_EQ(popover.downloadNoticeText(), "Model will be downloaded first (~3.1 GB)");
    EXPECT_TRUE(popover.regenerateButton()->isEnabled());
    popover.setRegenerating(true);
    EXPECT_FALSE(popover.regenerateButton()->isEnabled());
    // An id outside the catalogue has no converter command: the download is tried, and names its failure.
    popover.setRegenerating(false);
    popover.setModelId("custom");
    EXPECT_EQ(popover.downloadNoticeText(), "Model will be downloaded first (~Unknown)");
}

// The review window asks the hub what it serves: without an answer (no hub, or
// one that refuses) the popover shows the converter; with a listing of a form
// that loads here, the download.
TEST_F(MeetingDetailViewTest, ThePopoverOffersADownloadOnlyWhereTheHubServesOne)
{
    const std::int64_t id = insertRecording("2025-03-07T15:00:00Z", std::nullopt, "/nowhere/a.m4a", 5.0);
    std::vector<std::string> loadable{"openai_whisper-small.en/config.json"};
    for (const char *model : {"MelSpectrogram", "AudioEncoder", "TextDecoder"}) {
        for (const char *file : {"description.json", "weights.safetensors"})
            loadable.push_back("openai_whisper-small.en/" + std::string(model) + ".mlmodelc/" + file);
    }
    // The command the model's row in the settings gives, folder included; it
    // runs pasted into a shell from any folder.
    const std::string command = models->converterCommand("openai_whisper-small.en");
    EXPECT_NE(command.find(" --models-dir "), std::string::npos) << command;
    expectPastedCommandStarts(command, "convert-speech-model");
    const QString conversion = "Model must be converted first: " + QString::fromStdString(command);
    const struct
    {
        const char *name;
        std::function<std::vector<std::string>(const StopSignal &)> list;
        QString notice;
    } cases[] = {
        {"no hub", nullptr, conversion},
        {"refusing hub", [](const StopSignal &) -> std::vector<std::string> { throw std::runtime_error("503"); },
         conversion},
        {"serving hub", [loadable](const StopSignal &) { return loadable; }, "Model will be downloaded first (~488 MB)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MeetingDetailServices withHub = services();
        withHub.listSpeechModelHub = c.list;
        MeetingDetailView view(recording(id), std::nullopt, withHub);
        RegeneratePopover *popover = view.showRegeneratePopover();
        popover->setModelId("openai_whisper-small.en");
        if (c.list)
            waitUntil([&] { return !view.downloadableModelIds().empty(); }, 500);
        EXPECT_EQ(popover->downloadNoticeText(), c.notice);
        popover->close();
    }
}

TEST_F(MeetingDetailViewTest, ThePopoverOpensOnTheSettingsChoicesEachTime)
{
    defaults.set(SmartSpeakerModes::defaultsKey, "both");
    MeetingDetailView &view = open(insertRecording("2025-03-07T15:00:00Z", std::nullopt, "/nowhere/a.m4a", 5.0));
    RegeneratePopover *popover = view.showRegeneratePopover();
    EXPECT_EQ(popover->choices().modelId, downloadedModel);
    EXPECT_EQ(popover->choices().speakerMode, SmartSpeakerMode::both);
    popover->setModelId("openai_whisper-large-v3");
    popover->cancelButton()->click();
    QCoreApplication::processEvents();
    popover = view.showRegeneratePopover();
    EXPECT_EQ(popover->choices().modelId, downloadedModel);
    EXPECT_EQ(popover->modelMenu()->currentData().toString(), downloadedModel);
}

TEST_F(MeetingDetailViewTest, RegenerateQueuesAJobAndKeepsTheOldTranscript)
{
    const std::int64_t id = insertRecording("2025-03-07T15:00:00Z", std::nullopt, "/nowhere/a.m4a", 5.0);
    insertRow(id, 0, 2, "old words");
    MeetingDetailView &view = open(id);
    const struct
    {
        std::string model;
        SmartSpeakerMode mode;
        std::string storedModel; // "<none>" when the job follows the settings
        std::string storedMode;
    } cases[] = {
        {downloadedModel, SmartSpeakerMode::off, "<none>", "off"},
        {"openai_whisper-small.en", SmartSpeakerMode::others, "openai_whisper-small.en", "others"}, // downloaded first
    };
    for (const auto &c : cases) {
        EXPECT_TRUE(database.execute("DELETE FROM transcriptionJob"));
        view.regenerateTranscript(c.model, c.mode);
        EXPECT_TRUE(view.isRegenerating());
        EXPECT_EQ(view.statusText(), "Transcribing... 0%");
        ASSERT_TRUE(waitFor([&] { return scalarText("SELECT COUNT(*) FROM transcriptionJob") == "1"; }));
        EXPECT_EQ(scalarText("SELECT COALESCE(modelId, '<none>') FROM transcriptionJob"), c.storedModel);
        EXPECT_EQ(scalarText("SELECT speakerMode FROM transcriptionJob"), c.storedMode);
        EXPECT_EQ(scalarText("SELECT text FROM transcript WHERE audioSegmentId = " + std::to_string(id)), "old words");
    }
}

TEST_F(MeetingDetailViewTest, WithoutRowsTheTranscriptAreaSaysWhatBecameOfTheJob)
{
    const auto shown = [](const MeetingDetailView &view) {
        return view.emptyTitleLabel()->text().toStdString() + " / " + view.emptyDetailLabel()->text().toStdString();
    };
    const struct
    {
        std::optional<std::string> status; // none: no job at all
        std::optional<std::string> error;
        std::string expected;
    } cases[] = {
        {std::nullopt, std::nullopt, "Transcript not available / Recording may still be processing"},
        {"completed", std::nullopt, "No speech found / The recording was transcribed and holds no speech"},
        {"failed", "Transcription failed: Audio file not found: /nowhere/a.m4a",
         "Transcription failed / Transcription failed: Audio file not found: /nowhere/a.m4a"},
        {"pending", std::nullopt, "Waiting to be transcribed / Recording may still be processing"},
        // Held back by a fault of the moment: its row's reason.
        {"pending", "Not transcribed yet: Too many open files. It is tried again after a pause.",
         "Waiting to be transcribed / Not transcribed yet: Too many open files. It is tried again after a pause."},
        // Completed with a side left out and nothing heard on the other.
        {"completed", "Transcribed without the system audio track: it could not be read (Input/output error)",
         "No speech found / Transcribed without the system audio track: it could not be read (Input/output error). "
         "The rest holds no speech."},
    };
    int hour = 10;
    for (const auto &c : cases) {
        const std::int64_t id =
            insertRecording("2025-03-07T" + std::to_string(hour++) + ":00:00Z", std::nullopt, "/nowhere/a.m4a", 5.0);
        if (c.status) {
            const std::int64_t job = database.insertTranscriptionJob(id);
            EXPECT_FALSE(database.updateJobStatus(job, *c.status, c.error));
            if (*c.status == "pending" && c.error) {
                EXPECT_FALSE(database.holdTranscriptionJob(job, *c.error, std::chrono::system_clock::now(), 0));
            }
        }
        MeetingDetailView &view = show(id);
        EXPECT_EQ(shown(view), c.expected);
        EXPECT_EQ(view.statusText(), "No transcript available");
    }

    // Being transcribed: the progress.
    const std::int64_t again = insertRecording("2025-03-07T20:00:00Z", std::nullopt, "/nowhere/a.m4a", 5.0);
    MeetingDetailView &regenerating = show(again);
    regenerating.regenerateTranscript(downloadedModel, SmartSpeakerMode::off);
    EXPECT_EQ(shown(regenerating), "Transcribing... / 0% done");
}

TEST_F(MeetingDetailViewTest, AJobWaitingForASpeechModelSaysWhatToDo)
{
    std::filesystem::remove_all(ModelManager::modelsDirectory(root.path()) / downloadedModel);
    ASSERT_TRUE(waitForScan(*models));
    const std::int64_t id = insertRecording("2025-03-07T15:00:00Z", std::nullopt, "/nowhere/a.m4a", 5.0);
    database.insertTranscriptionJob(id);
    TranscriptionQueue waiting(database, TranscriptionQueue::Services{nullptr, models.get()}, {std::chrono::milliseconds(20), std::chrono::milliseconds(20)});
    MeetingDetailServices withQueue = services();
    withQueue.queue = &waiting;
    MeetingDetailView view(recording(id), std::nullopt, withQueue);
    view.resize(1000, 600);
    view.show();
    waiting.start();
    ASSERT_TRUE(waitFor([&] { return view.emptyTitleLabel()->text() == "Waiting for a speech model"; }));
    EXPECT_EQ(waiting.waitingForModelId(), downloadedModel);
    EXPECT_NE(view.emptyDetailLabel()->text().indexOf("Settings › Audio"), -1);
    EXPECT_NE(view.emptyDetailLabel()->text().indexOf("scripts/convert-speech-model"), -1);
    waiting.stop();
}

// A job that completed with a track left out says which and why above the
// rows it gave; one that completed whole says nothing there.
TEST_F(MeetingDetailViewTest, ATranscriptWithoutASideSaysWhichAboveItsRows)
{
    const std::string note = "Transcribed without the system audio track: it could not be read (Input/output error)";
    const struct
    {
        std::optional<std::string> note;
        QString shown;
    } cases[] = {{note, QString::fromStdString(note)}, {std::nullopt, QString()}};
    int hour = 10;
    for (const auto &c : cases) {
        const std::int64_t id =
            insertRecording("2025-03-07T" + std::to_string(hour++) + ":00:00Z", std::nullopt, "/nowhere/a.m4a", 5.0);
        insertRow(id, 0, 2, "hello there");
        EXPECT_FALSE(database.updateJobStatus(database.insertTranscriptionJob(id), "completed", c.note));
        MeetingDetailView &view = show(id);
        ASSERT_EQ(view.transcripts().size(), 1u);
        EXPECT_EQ(view.jobNoteLabel()->text(), c.shown);
        EXPECT_EQ(view.jobNoteLabel()->isVisible(), !c.shown.isEmpty());
        EXPECT_EQ(view.jobNoteLabel()->textFormat(), Qt::PlainText);
    }
}

// A speech model that is installed but does not fit in the memory the process
// can have now: its job waits with that reason, and no advice to install it.
TEST_F(MeetingDetailViewTest, AJobWaitingForAnInstalledModelThatCannotBeLoadedNowSaysWhy)
{
    ModelManager tight(root.path(), defaults, ModelManager::hubDownload, nullptr, [] {
        MemoryBudget budget;
        budget.machineBytes = 24'000'000'000;
        budget.availableBytes = 2'000'000;
        return budget;
    });
    ASSERT_TRUE(waitForScan(tight));
    ASSERT_EQ(tight.folderState(downloadedModel), ModelManager::FolderState::tooLarge);
    const std::string reason = tight.folderProblem(downloadedModel).value_or("none");
    const std::int64_t id = insertRecording("2025-03-07T15:00:00Z", std::nullopt, "/nowhere/a.m4a", 5.0);
    database.insertTranscriptionJob(id);
    TranscriptionQueue waiting(database, TranscriptionQueue::Services{nullptr, &tight},
                               {std::chrono::milliseconds(20), std::chrono::milliseconds(20)});
    MeetingDetailServices withQueue = services();
    withQueue.queue = &waiting;
    withQueue.models = &tight;
    MeetingDetailView view(recording(id), std::nullopt, withQueue);
    view.resize(1000, 600);
    view.show();
    waiting.start();
    ASSERT_TRUE(waitFor([&] { return view.emptyTitleLabel()->text() == "Waiting for the speech model"; }))
        << view.emptyTitleLabel()->text().toStdString();
    EXPECT_EQ(view.emptyDetailLabel()->text().toStdString(),
              std::string(downloadedModel) + " is installed but cannot be loaded now: " + reason +
                  ". Transcription starts once it can be.");
    EXPECT_EQ(view.emptyDetailLabel()->text().indexOf("convert a checkpoint"), -1);
    waiting.stop();
}

TEST_F(MeetingDetailViewTest, AFailedDownloadQueuesNothingAndLetsTheUserTryAgain)
{
    const std::int64_t id = insertRecording("2025-03-07T15:00:00Z", std::nullopt, "/nowhere/a.m4a", 5.0);
    insertRow(id, 0, 2, "old words");
    MeetingDetailView &view = open(id);
    downloadSucceeds = false;
    ConsoleCapture console;
    view.regenerateTranscript("openai_whisper-medium.en", SmartSpeakerMode::off);
    EXPECT_TRUE(view.isRegenerating());
    ASSERT_TRUE(waitFor([&] { return !view.isRegenerating(); }));
    EXPECT_FALSE(console.linesStartingWith("Failed to download model: ").empty());
    EXPECT_EQ(scalarText("SELECT COUNT(*) FROM transcriptionJob"), "0");
    EXPECT_EQ(view.transcripts().size(), 1u);
}

// A download the user cancels (in Settings › Audio) ends the re-generation
// quietly: it is logged as cancelled, not as a failure, and queues nothing.
TEST_F(MeetingDetailViewTest, ACancelledDownloadIsNoFailure)
{
    const std::int64_t id = insertRecording("2025-03-07T15:00:00Z", std::nullopt, "/nowhere/a.m4a", 5.0);
    MeetingDetailView &view = open(id);
    downloadRunsUntilCancelled = true;
    ConsoleCapture console;
    view.regenerateTranscript("openai_whisper-medium.en", SmartSpeakerMode::off);
    ASSERT_TRUE(models->isDownloading());
    models->cancelDownload();
    ASSERT_TRUE(waitFor([&] { return !view.isRegenerating(); }));
    EXPECT_TRUE(console.contains("ModelManager: Download of openai_whisper-medium.en cancelled"));
    EXPECT_TRUE(console.contains("MeetingDetailView: Model download cancelled"));
    EXPECT_TRUE(console.linesStartingWith("Failed to download model: ").empty());
    EXPECT_TRUE(console.linesStartingWith("ModelManager: Download failed: ").empty());
    EXPECT_EQ(models->downloadError("openai_whisper-medium.en"), std::nullopt);
    EXPECT_EQ(scalarText("SELECT COUNT(*) FROM transcriptionJob"), "0");
}

TEST_F(MeetingDetailViewTest, OnlyTheEndOfThisRecordingsJobsReloadsTheTranscript)
{
    const std::int64_t id = insertRecording("2025-03-07T15:00:00Z", std::nullopt, "/nowhere/a.m4a", 5.0);
    const std::int64_t other = insertRecording("2025-03-07T16:00:00Z", std::nullopt, "/nowhere/b.m4a", 5.0);
    insertRow(id, 0, 2, "old words");
    MeetingDetailView &view = open(id);
    QSignalSpy reloaded(&view, &MeetingDetailView::transcriptReloaded);

    // While nothing was asked of this window, the queue's ending reloads nothing.
    emit queue.isProcessingChanged(false);
    EXPECT_FALSE(reloaded.wait(100));

    view.regenerateTranscript(downloadedModel, SmartSpeakerMode::off);
    database.insertTranscriptionJob(other);
    // Another recording's job ends while ours still waits.
    emit queue.isProcessingChanged(false);
    EXPECT_FALSE(reloaded.wait(100));
    EXPECT_TRUE(view.isRegenerating());

    // Ours is stored (its rows in place of the old ones) and ends.
    EXPECT_TRUE(database.execute("UPDATE transcriptionJob SET status = 'completed' WHERE audioSegmentId = " + std::to_string(id)));
    EXPECT_TRUE(database.execute("DELETE FROM transcript"));
    insertRow(id, 0, 1, "new words");
    insertRow(id, 1, 2, "more");
    emit queue.isProcessingChanged(false);
    ASSERT_TRUE(reloaded.wait(2000));
    EXPECT_FALSE(view.isRegenerating());
    ASSERT_EQ(view.transcripts().size(), 2u);
    EXPECT_EQ(view.transcripts()[0].text, "new words");
    EXPECT_EQ(view.statusText(), "");
}

// Deletion -----------------------------------------------------------------------------

TEST_F(MeetingDetailViewTest, DeletingRemovesTheTracksAndTheRowsAndClosesTheWindow)
{
    const std::filesystem::path folder = recordingsFolder();
    const std::string meetingPath = sealedMeeting("gone");
    std::ofstream(meetingPath) << "plain"; // a plain twin goes as well
    const std::filesystem::path imported = folder / "imported.m4a";
    std::ofstream(imported) << "x";
    std::ofstream(folder / "imported-system.m4a") << "x";
    const struct
    {
        std::string path;
        std::string source;
        std::vector<std::filesystem::path> remaining;
    } cases[] = {
        {meetingPath, "meeting:both:headphones", {folder / "imported-system.m4a", imported}},
        {imported.string(), "imported", {folder / "imported-system.m4a"}},
    };
    for (const auto &c : cases) {
        const std::int64_t id = insertRecording("2025-03-07T15:00:00Z", std::nullopt, c.path, 2.0, c.source);
        insertRow(id, 0, 1, "words");
        database.insertTranscriptionJob(id);
        MeetingDetailView &view = open(id);
        view.startPlayback();
        QSignalSpy posted(&NotificationCenter::shared(), &NotificationCenter::posted);
        QPointer<MeetingDetailView> alive(&view);
        view.setAttribute(Qt::WA_DeleteOnClose, false);
        view.deleteRecording();
        EXPECT_FALSE(view.player().isPlaying());
        EXPECT_FALSE(view.isVisible());
        auto left = folderEntries(folder);
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, c.remaining) << c.source;
        EXPECT_FALSE(database.getAudioSegment(id));
        EXPECT_TRUE(database.getTranscripts(id).empty());
        EXPECT_EQ(scalarText("SELECT COUNT(*) FROM transcriptionJob WHERE audioSegmentId = " + std::to_string(id)), "0");
        ASSERT_FALSE(posted.isEmpty());
        EXPECT_EQ(posted.front().front().toString(), "com.lumora.recordedDataDeleted");
    }
}

// A store that refuses the deletion (here a trigger, as a full disk would)
// keeps the recording whole, its tracks included; the window stays and says why.
TEST_F(MeetingDetailViewTest, ADeletionTheStoreRefusesKeepsTheRecordingAndTheWindowSaysWhy)
{
    const std::string meetingPath = sealedMeeting("kept");
    const std::int64_t id = insertRecording("2025-03-07T15:00:00Z", std::nullopt, meetingPath, 2.0,
                                            "meeting:both:headphones");
    insertRow(id, 0, 1, "words");
    auto tracks = folderEntries(recordingsFolder());
    ASSERT_FALSE(tracks.empty());
    ASSERT_TRUE(database.execute(
        "CREATE TRIGGER refuse BEFORE DELETE ON audioSegment BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
    MeetingDetailView &view = open(id);
    view.setAttribute(Qt::WA_DeleteOnClose, false);
    QSignalSpy posted(&NotificationCenter::shared(), &NotificationCenter::posted);

    QMessageBox *alert = view.deleteRecording();

    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text(), "Could Not Delete This Recording");
    EXPECT_EQ(alert->informativeText(), "Nothing was deleted: disk full.");
    EXPECT_TRUE(view.isVisible());
    EXPECT_TRUE(posted.isEmpty());
    EXPECT_TRUE(database.getAudioSegment(id));
    EXPECT_EQ(database.getTranscripts(id).size(), 1u);
    EXPECT_EQ(scalarText("SELECT COUNT(*) FROM pendingDeletion"), "0");
    EXPECT_EQ(folderEntries(recordingsFolder()), tracks);
}

// What stayed of a deleted recording's files is said in its window as Delete
// All and Delete Range say it; the window closes once that was read, and the
// deletion stays noted for the next start.
TEST_F(MeetingDetailViewTest, ADeletionSaysWhatStayedOfItsFilesBeforeTheWindowCloses)
{
    using Fault = std::shared_ptr<void>;
    const struct
    {
        const char *name;
        std::function<Fault(const std::filesystem::path &mic)> arrange;
        // Of the plain names of the recording's microphone and system tracks.
        std::function<QString(const QString &mic, const QString &system)> said;
    } cases[] = {
        {"a track the system will not let go",
         [](const std::filesystem::path &mic) {
             auto held = std::make_shared<UnremovableFile>(mic);
             return held->isHeld() ? Fault(held) : Fault();
         },
         [](const QString &mic, const QString &) {
             return QStringLiteral("Not all of this recording was deleted: its records went, but 1 of Lumora's files "
                                   "could not be removed (%1.enc cannot be removed: Operation not permitted). The "
                                   "next start removes what stayed of Lumora's files.")
                 .arg(mic);
         }},
        // Whether the tracks are in it is unknown: the folder is said, not files that may not be there.
        {"a day folder that cannot be opened",
         [](const std::filesystem::path &mic) {
             auto held = std::make_shared<UnreadableFolder>(mic.parent_path());
             return held->isHeld() ? Fault(held) : Fault();
         },
         [](const QString &mic, const QString &) {
             return QStringLiteral("Not all of this recording was deleted: its records went, but 1 folder in the "
                                   "media folders could not be read, and what it holds stays (%1 cannot be opened: "
                                   "Permission denied). The next start removes what stayed of Lumora's files.")
                 .arg(QFileInfo(mic).path());
         }},
        {"a track that cannot be looked at",
         [](const std::filesystem::path &mic) {
             auto held = std::make_shared<UnreadableFolder>(mic.parent_path(), 0400);
             return held->isHeld() ? Fault(held) : Fault();
         },
         [](const QString &mic, const QString &system) {
             return QStringLiteral("Not all of this recording was deleted: its records went, but 2 of Lumora's files "
                                   "could not be looked at (%1 cannot be looked at: Permission denied; %2 cannot be "
                                   "looked at: Permission denied). The next start removes what stayed of Lumora's "
                                   "files.")
                 .arg(mic, system);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string meetingPath = sealedMeeting("stays");
        const std::int64_t id = insertRecording("2025-03-07T15:00:00Z", std::nullopt, meetingPath, 2.0,
                                                "meeting:both:headphones");
        MeetingDetailView &view = open(id);
        view.setAttribute(Qt::WA_DeleteOnClose, false);
        QMessageBox *alert = nullptr;
        {
            const Fault fault = c.arrange(meetingPath + ".enc");
            if (!fault)
                GTEST_SKIP() << "the fault cannot be put in place here (it needs root)";
            alert = view.deleteRecording();
        }

        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(alert->text(), "Recording Deleted");
        const QString mic = QString::fromStdString(meetingPath);
        EXPECT_EQ(alert->informativeText(), c.said(mic, QString(mic).replace("-mic.m4a", "-system.m4a")));
        EXPECT_FALSE(database.getAudioSegment(id));
        EXPECT_EQ(scalarText("SELECT COUNT(*) FROM pendingDeletion"), "1");
        EXPECT_TRUE(view.isVisible());
        alert->accept();
        EXPECT_FALSE(view.isVisible());
        ASSERT_TRUE(database.execute("DELETE FROM pendingDeletion"));
        std::filesystem::remove_all(recordingsFolder());
    }
}

// An open review window follows a deletion made elsewhere: when its recording
// went (Delete All) it closes; when only the screenshots of its span went
// (Delete Range) it shows the placeholder in place of a deleted screenshot.
TEST_F(MeetingDetailViewTest, AnOpenWindowFollowsADeletionMadeElsewhere)
{
    storeFile(picture(64, 32, 200), "img/ten.jpg");
    const std::string start = TimeFormatting::iso8601(base);
    const std::string end = TimeFormatting::iso8601(base + std::chrono::seconds(12));
    for (const bool recordingGoes : {true, false}) {
        SCOPED_TRACE(recordingGoes ? "the recording went" : "its screenshots went");
        const std::int64_t frame = insertFrame("img/ten.jpg", 10);
        const std::int64_t id = insertRecording(start, end, "/nowhere/a.m4a", 12.0);
        MeetingDetailView &view = open(id);
        view.setAttribute(Qt::WA_DeleteOnClose, false);
        ASSERT_TRUE(waitFor([&] { return !view.currentFrame().isNull(); }));
        if (recordingGoes) {
            ASSERT_FALSE(database.deleteAudioSegment(id));
        }
        ASSERT_TRUE(database.execute("DELETE FROM frame WHERE id = " + std::to_string(frame)));

        NotificationCenter::shared().post(recordedDataDeleted);

        EXPECT_EQ(view.isVisible(), !recordingGoes);
        if (!recordingGoes) {
            EXPECT_TRUE(view.frames().empty());
            EXPECT_TRUE(view.currentFrame().isNull());
        }
    }
}

TEST_F(MeetingDetailViewTest, TheDeleteAlertAsksFirst)
{
    const std::int64_t id = insertRecording("2025-03-07T15:00:00Z", std::nullopt, "/nowhere/a.m4a", 2.0);
    MeetingDetailView &view = open(id);
    view.setAttribute(Qt::WA_DeleteOnClose, false);
    QMessageBox *alert = view.confirmDeletion();
    EXPECT_EQ(alert->text(), "Delete This Recording?");
    EXPECT_EQ(alert->informativeText(),
              "This permanently deletes the audio and transcript for this meeting. This cannot be undone.");
    QList<QString> names;
    for (QAbstractButton *button : alert->buttons())
        names.append(button->text());
    EXPECT_TRUE(names.contains("Cancel") && names.contains("Delete"));
    for (QAbstractButton *button : alert->buttons())
        if (button->text() == "Cancel")
            button->click();
    QCoreApplication::processEvents();
    EXPECT_TRUE(database.getAudioSegment(id));

    alert = view.confirmDeletion();
    for (QAbstractButton *button : alert->buttons())
        if (button->text() == "Delete")
            button->click();
    EXPECT_TRUE(waitFor([&] { return !database.getAudioSegment(id); }));
}

// The window ----------------------------------------------------------------------------

TEST_F(MeetingDetailViewTest, OneWindowAtATimeAndClosingIsAnnounced)
{
    auto &controller = MeetingDetailWindowController::shared();
    controller.setServices([this] { return services(); });
    const std::unique_ptr<MeetingDetailWindowController, void (*)(MeetingDetailWindowController *)> restore(
        &controller, [](MeetingDetailWindowController *shared) { shared->setServices(MeetingDetailServices::standard); });
    const std::int64_t first = insertRecording("2026-03-02T19:05:00Z", std::nullopt, sealedMeeting("one"), 2.0);
    const std::int64_t second = insertRecording("not a time", std::nullopt, "/nowhere/b.m4a", 2.0);

    controller.showMeeting(recording(first), 1.5);
    QPointer<MeetingDetailView> window = controller.view();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->windowTitle(), "Meeting - Mar 2, 2026 at 2:05 PM");
    EXPECT_EQ(window->size(), QSize(1000, 600));
    EXPECT_EQ(window->minimumSize(), QSize(800, 500));
    EXPECT_DOUBLE_EQ(window->currentTime(), 1.5);
    auto *play = window->findChild<QAbstractButton *>(QStringLiteral("playPause"));
    ASSERT_TRUE(play);
    EXPECT_FALSE(play->isEnabled()) << "drawn before the audio is ready, without a control that needs it";
    ASSERT_TRUE(waitFor([&] { return !window->isAudioLoading(); }));
    EXPECT_NEAR(window->player().currentTime(), 1.5, 0.01) << "the opening time holds once the audio is loaded";
    EXPECT_TRUE(play->isEnabled());
    window->startPlayback();
    ASSERT_TRUE(window->player().isPlaying());

    QSignalSpy posted(&NotificationCenter::shared(), &NotificationCenter::posted);
    controller.showMeeting(recording(second));
    EXPECT_EQ(posted.size(), 1);
    EXPECT_EQ(posted.front().front().toString(), "com.lumora.meetingDetailWindowClosing");
    EXPECT_EQ(output.pull(4800).soundingFrames, 0u) << "the first window's audio stopped";
    QCoreApplication::processEvents();
    EXPECT_TRUE(window.isNull());
    ASSERT_TRUE(controller.window());
    EXPECT_EQ(controller.window()->windowTitle(), "Meeting - not a time");
    EXPECT_EQ(controller.view()->statusText(), "No transcript available");
    controller.window()->close();
    QCoreApplication::processEvents();
    EXPECT_FALSE(controller.window());
}


// Every state of the window reads whole at its default and its minimum size: a
// long transcript of several speakers, waiting for a speech model, being
// transcribed, no speech found and a failed job with a long error.
TEST_F(MeetingDetailViewTest, EveryStateReadsWholeAtTheDefaultAndTheMinimumSize)
{
    LayoutChecks::useNoDesktopIconTheme();
    auto &controller = MeetingDetailWindowController::shared();
    const std::unique_ptr<MeetingDetailWindowController, void (*)(MeetingDetailWindowController *)> restore(
        &controller, [](MeetingDetailWindowController *shared) {
            if (shared->window())
                shared->window()->close();
            shared->setServices(MeetingDetailServices::standard);
        });
    const auto check = [&](std::int64_t id, const QString &state, const std::function<void(MeetingDetailView &)> &prepare) {
        SCOPED_TRACE(state.toStdString());
        controller.showMeeting(recording(id));
        MeetingDetailView &view = *controller.view();
        prepare(view);
        const QSize opened = view.size();
        for (const std::string &problem :
             LayoutChecks::textProblemsAtSizes(&view, {opened, view.minimumSize()}, QStringLiteral("review-") + state))
            ADD_FAILURE() << problem;
    };
    controller.setServices([this] { return services(); });

    const std::int64_t long_ = insertRecording("2025-03-07T09:00:00Z", std::nullopt, sealedMeeting("long"), 3725.0);
    const std::string sentence = "We agreed to move the harbour survey to the second week of April, once the permits "
                                 "from the port authority are signed and the boat is back from repairs. ";
    const struct
    {
        double start;
        const char *speaker;
        std::string text;
    } rows[] = {
        {0, "You", "Good morning, everyone."},
        {4, "Others 1", sentence + sentence + sentence},
        {61, "Speaker 2", "https://example.org/a/very/long/link/that/has/no/blanks/to/wrap/at/and/goes/on/and/on/"
                          "for/a/while/longer/than/any/row/is/wide"},
        {600, "Dr. Margaret Featherstonehaugh-Whitley", sentence},
        {3599, "Speaker 3", "Right."},
        {3700, "You", sentence + sentence},
    };
    for (const auto &row : rows)
        insertRow(long_, row.start, row.start + 20, row.text, row.speaker);
    check(long_, QStringLiteral("transcript"), [&](MeetingDetailView &view) {
        ASSERT_TRUE(waitFor([&] { return !view.isAudioLoading(); }));
        ASSERT_EQ(view.transcripts().size(), std::size(rows));
    });

    const std::int64_t transcribing = insertRecording("2025-03-07T10:00:00Z", std::nullopt, "/nowhere/a.m4a", 5.0);
    check(transcribing, QStringLiteral("transcribing"), [&](MeetingDetailView &view) {
        view.regenerateTranscript(downloadedModel, SmartSpeakerMode::off);
        EXPECT_EQ(view.emptyTitleLabel()->text(), "Transcribing...");
    });

    const struct
    {
        const char *state;
        const char *status;
        std::optional<std::string> error;
    } ended[] = {
        {"noSpeech", "completed", std::nullopt},
        {"failed", "failed",
         "Transcription failed: Audio file not found: /home/someone/.local/share/lumora/audio/"
         "2025-03-07T11-00-00Z-meeting-with-a-long-name-mic.m4a"},
    };
    int hour = 11;
    for (const auto &c : ended) {
        const std::int64_t id =
            insertRecording("2025-03-07T" + std::to_string(hour++) + ":00:00Z", std::nullopt, "/nowhere/a.m4a", 5.0);
        EXPECT_FALSE(database.updateJobStatus(database.insertTranscriptionJob(id), c.status, c.error));
        check(id, QString::fromLatin1(c.state), [](MeetingDetailView &) {});
    }

    // Waiting for a speech model: none is on disk and the queue is started.
    std::filesystem::remove_all(ModelManager::modelsDirectory(root.path()) / downloadedModel);
    ASSERT_TRUE(waitForScan(*models));
    const std::int64_t waitingId = insertRecording("2025-03-07T15:00:00Z", std::nullopt, "/nowhere/a.m4a", 5.0);
    database.insertTranscriptionJob(waitingId);
    TranscriptionQueue waiting(database, TranscriptionQueue::Services{nullptr, models.get()},
                               {std::chrono::milliseconds(20), std::chrono::milliseconds(20)});
    controller.setServices([&] {
        MeetingDetailServices withQueue = services();
        withQueue.queue = &waiting;
        return withQueue;
    });
    waiting.start();
    check(waitingId, QStringLiteral("waitingForModel"), [&](MeetingDetailView &view) {
        ASSERT_TRUE(waitFor([&] { return view.emptyTitleLabel()->text() == "Waiting for a speech model"; }));
    });
    controller.window()->close();
    QCoreApplication::processEvents();
    waiting.stop();
}

} // namespace
