#include "AppTestSupport.h"
#include "ScreenDriver.h"

#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Media/TextRecognizer.h"
#include "Security/FileEncryptor.h"
#include "Storage/ChunkManager.h"
#include "Storage/FrameStore.h"
#include "Storage/TimeFormatting.h"
#include "Support/AudioSignal.h"
#include "Support/MonitorRecorder.h"

#include <QDir>
#include <QPalette>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <set>

namespace {

namespace fs = std::filesystem;

// The screenshots of the fixture are filled with this colour.
constexpr QRgb screenColour = qRgb(30, 160, 150);

int screenPixels(const QImage &shot, const QRect &area)
{
    int count = 0;
    for (int y = std::max(0, area.top()); y <= std::min(shot.height() - 1, area.bottom()); ++y)
        for (int x = std::max(0, area.left()); x <= std::min(shot.width() - 1, area.right()); ++x) {
            const QRgb pixel = shot.pixel(x, y);
            if (std::abs(qRed(pixel) - qRed(screenColour)) < 25 && std::abs(qGreen(pixel) - qGreen(screenColour)) < 25 &&
                std::abs(qBlue(pixel) - qBlue(screenColour)) < 25)
                ++count;
        }
    return count;
}

// The outline of the current match: the accent colour, which the tint of an
// active row only shows faded.
int accentPixels(const QImage &shot, const QRect &area, QRgb accent)
{
    int count = 0;
    for (int y = std::max(0, area.top()); y <= std::min(shot.height() - 1, area.bottom()); ++y)
        for (int x = std::max(0, area.left()); x <= std::min(shot.width() - 1, area.right()); ++x) {
            const QRgb pixel = shot.pixel(x, y);
            if (std::abs(qRed(pixel) - qRed(accent)) < 20 && std::abs(qGreen(pixel) - qGreen(accent)) < 20 &&
                std::abs(qBlue(pixel) - qBlue(accent)) < 20)
                ++count;
        }
    return count;
}

// Files of a folder (not below it) that hold an MP4 container: plain audio.
std::set<fs::path> plainAudioIn(const fs::path &folder)
{
    std::set<fs::path> found;
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(folder, error)) {
        if (!entry.is_regular_file(error))
            continue;
        std::ifstream file(entry.path(), std::ios::binary);
        char head[12] = {};
        file.read(head, sizeof head);
        if (file.gcount() == sizeof head && std::string(head + 4, 4) == "ftyp")
            found.insert(entry.path());
    }
    return found;
}

// Today's two-track meeting: sealed tracks of 440 Hz (microphone) and 660 Hz
// (system) of six seconds, three transcript rows, two with "budget", and three
// screenshots, the first packed into a video chunk.
void makeFixture(const fs::path &dataRoot)
{
    EncryptionKeyManager keys(dataRoot);
    FileEncryptor encryptor(keys);
    FrameStore frames(dataRoot / "frames", encryptor);
    ChunkManager chunks(dataRoot / "chunks", frames, encryptor);
    Database database(dataRoot / "db.sqlite", keys);

    const fs::path audio = dataRoot / "audio";
    fs::create_directories(audio);
    for (const auto &[suffix, frequency] : {std::pair{"-mic.m4a", 440}, std::pair{"-system.m4a", 660}}) {
        const fs::path track = audio / (std::string("meeting") + suffix);
        ASSERT_TRUE(AudioSignal::makeFile(track, "sine=frequency=" + std::to_string(frequency) + ":duration=6",
                                          "-ac 1 -ar 48000 -c:a aac"));
        encryptor.sealInFolder(ConfinedFolder(track.parent_path()), track.filename());
    }

    const auto start = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) -
                       std::chrono::minutes(5);
    const auto iso = [&](int seconds) { return TimeFormatting::iso8601(start + std::chrono::seconds(seconds)); };
    EXPECT_TRUE(database.execute("INSERT INTO audioSegment (startTime, endTime, audioPath, duration, source, status, isMeeting, "
                     "meetingApp) VALUES ('" + iso(0) + "', '" + iso(6) + "', '" + (audio / "meeting-mic.m4a").string() +
                     "', 6.0, 'meeting:both:headphones', 'completed', 1, 'Zoom')"));
    EXPECT_TRUE(database.execute("INSERT INTO transcript (audioSegmentId, startOffset, endOffset, text, speaker) VALUES "
                     "(1, 0.0, 2.0, 'We should review the budget', 'You'), "
                     "(1, 2.0, 4.0, 'Agreed, next week works', 'Others'), "
                     "(1, 4.0, 6.0, 'The budget looks fine', 'Others')"));

    Image screen = Image::filled(1280, 720, qBlue(screenColour), qGreen(screenColour), qRed(screenColour));
    std::vector<std::string> paths;
    for (int i = 0; i < 3; ++i) {
        const std::optional<std::string> path = frames.saveFrame(screen, start + std::chrono::seconds(2 * i));
        ASSERT_TRUE(path);
        paths.push_back(*path);
        EXPECT_TRUE(database.execute("INSERT INTO frame (createdAt, imagePath, width, height, ocrStatus) VALUES ('" + iso(2 * i) +
                         "', '" + *path + "', 1024, 576, 'done')"));
    }
    const std::optional<std::string> chunk = chunks.encodeFramesToChunk({{paths[0], start}}, start);
    ASSERT_TRUE(chunk);
    const std::int64_t chunkId = database.insertVideoChunk(start, start + std::chrono::seconds(1), *chunk, 1);
    ASSERT_EQ(database.assignFrameToChunk(1, chunkId, 0), 1);
    frames.deleteFrame(paths[0]);
}

TEST(MeetingReviewEndToEnd, PlaysTheMeetingAndFindsAWordInItsTranscript)
{
    if (const std::string missing = desktopMissing(); !missing.empty())
        GTEST_SKIP() << missing;
    const DesktopHome home;
    const fs::path dataRoot = home.dataRoot();
    const fs::path config = home.config();
    makeFixture(dataRoot);
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    const fs::path privateFolder = runtime ? fs::path(runtime) / "com.lumora.Lumora" : fs::path("/nonexistent");
    const fs::path systemTemporary = QDir::tempPath().toStdString();
    const std::set<fs::path> plainBefore = plainAudioIn(systemTemporary);
    const auto newPlainAudio = [&] {
        std::set<fs::path> found = plainAudioIn(privateFolder);
        for (const fs::path &file : plainAudioIn(systemTemporary))
            if (!plainBefore.contains(file))
                found.insert(file);
        return found;
    };

    DesktopSession lumora(dataRoot, config);
    ASSERT_TRUE(lumora.started());

    // The status item, then the popover's Search.
    const QString searchId = lumora.openFromPopover("Search", "Lumora - Search");
    if (searchId.isEmpty()) {
        lumora.stop();
        FAIL() << "the search window did not open";
    }
    xdotool({"windowactivate", "--sync", searchId});
    processEventsFor(1000);
    const QRect searchFrame = geometryOf(searchId);

    // The Meetings tab, then the meeting.
    // The three tabs read as one line; Meetings is the middle one.
    std::optional<QPoint> tab =
        findText(screenshot(), QRect(searchFrame.x(), searchFrame.y(), 240, 80), "Meetings");
    if (!tab) {
        keepPicture(screenshot(), QStringLiteral("meeting-review-end-to-end-search.png"));
        lumora.stop();
        FAIL() << "no Meetings tab";
    }
    std::optional<QPoint> row;
    for (int attempt = 0; attempt < 3 && !row; ++attempt) {
        click(*tab);
        waitUntil(
            [&] {
                // By its source: the status reads as its transcription's state.
                row = findText(screenshot(), searchFrame, "headphones");
                return row.has_value();
            },
            timeForLiveProgram(std::chrono::seconds(4)));
    }
    if (!row) {
        keepPicture(screenshot(), QStringLiteral("meeting-review-end-to-end-meetings.png"));
        lumora.stop();
        FAIL() << "the meeting is not listed";
    }
    click(*row);
    const QString reviewId = windowNamed(lumora.pid(), "Meeting - .*");
    if (reviewId.isEmpty()) {
        keepPicture(screenshot(), QStringLiteral("meeting-review-end-to-end-meetings.png"));
        lumora.stop();
        FAIL() << "the review window did not open";
    }
    xdotool({"windowactivate", "--sync", reviewId});
    processEventsFor(1500);
    const QRect review = geometryOf(reviewId);
    const QRect left(review.left(), review.top(), review.width() / 2, review.height() - 130);
    const QRect right(review.left() + review.width() / 2 + 40, review.top(), review.width() / 2 - 40, review.height());

    QImage shot = screenshot();
    EXPECT_GT(screenPixels(shot, left), left.width() * left.height() / 8) << "no screenshot shown";
    EXPECT_TRUE(findText(shot, right, "review the budget")) << "no transcript shown";

    // Play: the largest icon of the transport row, left of its middle.
    // The position row's total, when it reads, places the transport row under it.
    const std::optional<QPoint> total =
        findText(shot, QRect(review.left(), review.bottom() - 130, review.width() / 2, 130), "0:06");
    {
        MonitorRecorder monitor("meeting_sink.monitor");
        ASSERT_TRUE(monitor.isRecording()) << monitor.error();
        // The transport row lies under the position row; the play symbol is its tallest dark shape.
        const int rowTop = total ? total->y() + 12 : review.bottom() - 70;
        QPoint play;
        int tallest = 0;
        for (int x = review.left(); x < review.left() + review.width() / 2; ++x) {
            int run = 0;
            for (int y = rowTop; y < std::min(review.bottom(), rowTop + 70); ++y) {
                const QRgb pixel = shot.pixel(x, y);
                run += qGray(pixel) < 110 ? 1 : 0;
            }
            if (run > tallest) {
                tallest = run;
                play = QPoint(x, rowTop + 30);
            }
        }
        click(play);
        processEventsFor(2500);
        EXPECT_TRUE(newPlainAudio().empty()) << "plain audio on disk while playing";
        monitor.stop();
        const std::vector<float> heard = monitor.samples();
        const auto tail = std::span<const float>(heard).subspan(heard.size() > 48000 ? heard.size() - 48000 : 0);
        const double mic = AudioSignal::level(tail, monitor.sampleRate(), 440);
        const double system = AudioSignal::level(tail, monitor.sampleRate(), 660);
        EXPECT_GT(mic, 0.01) << "the microphone track is not heard";
        EXPECT_GT(system, 0.01) << "the system track is not heard";
    }

    // Search: "budget" in two rows, the first outlined.
    std::optional<QPoint> field = findText(screenshot(), right, "Search transcript");
    EXPECT_TRUE(field) << "no search field";
    const QPoint fieldAt = field.value_or(right.topLeft() + QPoint(120, 70));
    click(fieldAt);
    processEventsFor(300);
    xdotool({"type", "--delay", "40", "budget"});
    processEventsFor(1200);
    shot = screenshot();
    keepPicture(shot, QStringLiteral("meeting-review-end-to-end.png"));
    // The count, enlarged alone, reads as "1 of 2" (small text may lose its
    // blanks). It stands in the search field's row, left of the row's buttons.
    const QRect count(right.right() - 205, fieldAt.y() - 22, 120, 45);
    EXPECT_TRUE(findText(shot, count, "of 2") || findText(shot, count, "of2")) << "no match count";
    EXPECT_GT(accentPixels(shot, right, QGuiApplication::palette().color(QPalette::Highlight).rgb()), 100)
        << "the current match is not outlined";

    xdotool({"windowactivate", "--sync", reviewId});
    xdotool({"key", "alt+F4"});
    waitUntil([&] { return xdotoolOutput({"search", "--onlyvisible", "--name", "Meeting - "}).isEmpty(); },
              timeForLiveProgram(std::chrono::seconds(5)));
    EXPECT_TRUE(xdotoolOutput({"search", "--onlyvisible", "--name", "Meeting - "}).isEmpty()) << "the window stayed";
    processEventsFor(500);
    EXPECT_TRUE(newPlainAudio().empty()) << "plain audio on disk after closing";
    lumora.stop();
}

} // namespace
