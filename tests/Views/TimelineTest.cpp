#include "FramePreviewTestFixture.h"

#include "Platform/Core/DurationFormatting.h"
#include "Views/TimelineView.h"

#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(TimelineRulerTest, TickCountsFollowTheSpan)
{
    const TimelineTime start{seconds(1741352730)};
    struct Case
    {
        seconds span;
        std::size_t ticks;
    };
    const Case cases[] = {
        {seconds(0), 1},           {minutes(29), 6}, {minutes(30), 3}, {hours(1) + minutes(59), 8},
        {hours(2), 5},             {hours(10), 21},  {seconds(-1), 0},
    };
    for (const Case &testCase : cases) {
        const auto ticks = TimelineRuler::timeMarkers(start, start + testCase.span);
        EXPECT_EQ(ticks.size(), testCase.ticks) << testCase.span.count() << " s";
        if (!ticks.empty()) {
            EXPECT_EQ(ticks.front(), start);
        }
    }
    // A whole number of intervals puts the last tick on the end.
    EXPECT_EQ(TimelineRuler::timeMarkers(start, start + minutes(30)).back(), start + minutes(30));
}

TEST(TimelineRulerTest, BarsPositionsAndTooltips)
{
    const TimelineTime start{seconds(1741352730)};
    const TimelineTime end = start + hours(1);
    const QSizeF size(360, 30);
    const auto recording = [](std::string startTime, std::optional<std::string> endTime, std::optional<double> duration) {
        AudioSegmentRecord segment;
        segment.startTime = std::move(startTime);
        segment.endTime = std::move(endTime);
        segment.duration = duration;
        return segment;
    };
    const std::string at = TimeFormatting::iso8601(start + minutes(30));

    // End time first, then the stored length, then 60 seconds; at least 8 points.
    EXPECT_EQ(TimelineRuler::barRect(recording(at, TimeFormatting::iso8601(start + minutes(40)), 5), start, end, size),
              QRectF(180, 2, 60, 26));
    EXPECT_EQ(TimelineRuler::barRect(recording(at, std::nullopt, 1200), start, end, size), QRectF(180, 2, 120, 26));
    EXPECT_EQ(TimelineRuler::barRect(recording(at, "not a time", std::nullopt), start, end, size)->width(), 8);
    EXPECT_EQ(TimelineRuler::barRect(recording(at, std::nullopt, std::nullopt), start, start + hours(10), size)->width(),
              8);
    EXPECT_FALSE(TimelineRuler::barRect(recording("2025-03-07 10:00:00", std::nullopt, 60), start, end, size));
    // Begun before the span: left of the ruler.
    EXPECT_LT(TimelineRuler::barRect(recording(TimeFormatting::iso8601(start - minutes(10)), {}, 60), start, end, size)
                  ->left(),
              0);
    // An empty span puts everything in the middle.
    EXPECT_EQ(TimelineRuler::barRect(recording(at, std::nullopt, 600), start, start, size), QRectF(180, 2, 8, 26));
    EXPECT_DOUBLE_EQ(TimelineRuler::position(start + hours(5), start, start, 360), 180);

    EXPECT_EQ(TimelineRuler::tooltipText(recording(at, {}, 75.9)), "Audio recording: 1:15 - Click to play");
    EXPECT_EQ(TimelineRuler::tooltipText(recording(at, {}, std::nullopt)), "Audio recording: 0:00 - Click to play");
    EXPECT_EQ(DurationFormatting::minutesAndSeconds(3725), "62:05");
}

class TimelineViewTest : public StoredFramesFixture
{
protected:
    TimelineViewTest() : clock(base + hours(1)) {}

    FrameRecord frame(std::int64_t id, int secondsFromBase, std::string imagePath = "none.jpg")
    {
        FrameRecord record;
        record.id = id;
        record.createdAt = TimeFormatting::iso8601(base + seconds(secondsFromBase));
        record.imagePath = std::move(imagePath);
        return record;
    }

    // Newest first, ids 1..count, one frame every 5 seconds.
    std::vector<FrameRecord> frames(int count, int firstId = 1)
    {
        std::vector<FrameRecord> list;
        for (int i = count - 1; i >= 0; --i)
            list.push_back(frame(firstId + i, 5 * i));
        return list;
    }

    void insertRecording(int startSeconds, std::optional<int> endSeconds)
    {
        const std::string end =
            endSeconds ? "'" + TimeFormatting::iso8601(base + seconds(*endSeconds)) + "'" : std::string("NULL");
        EXPECT_TRUE(database.execute("INSERT INTO audioSegment (startTime, endTime, audioPath, duration, source, status) VALUES ('" +
                         TimeFormatting::iso8601(base + seconds(startSeconds)) + "', " + end +
                         ", 'a.m4a', 90, 'mic', 'completed')"));
    }

    std::unique_ptr<TimelineView> strip()
    {
        auto view = std::make_unique<TimelineView>(timelineStore, loader, clock);
        view->resize(800, 150);
        return view;
    }

    ManualClock clock;
};

TEST_F(TimelineViewTest, AnEmptyListShowsNoFramesAndNoRuler)
{
    ConsoleCapture console;
    auto view = strip();
    view->show();
    EXPECT_EQ(view->headerText(), "No frames");
    EXPECT_FALSE(view->ruler()->isVisible());
    EXPECT_EQ(view->footerText(), "0 frames loaded");
    EXPECT_TRUE(console.contains("TimelineView: No timeline bounds, frames count: 0"));
}

TEST_F(TimelineViewTest, RecordingsOfTheSpanAreLoadedAndCounted)
{
    insertRecording(-600, 10);         // began before the first frame, reaches into the span
    insertRecording(20, std::nullopt); // still running
    insertRecording(-900, -600);       // over before the span
    insertRecording(600, 700);         // after it
    ConsoleCapture console;
    auto view = strip();
    view->setFrames(frames(10)); // span: base .. base + 45 s
    view->show();

    EXPECT_EQ(view->audioSegments().size(), 2u);
    EXPECT_EQ(view->footerText(), "10 frames loaded \u2022 2 audio");
    EXPECT_TRUE(console.contains("TimelineView: loadAudioSegments range 2025-03-07 13:05:30 +0000 - "
                                 "2025-03-07 13:06:15 +0000, found 2 segments"));
    EXPECT_TRUE(view->ruler()->isVisible());
    savePicture(*view, "Timeline-strip-audio");

    // The same ids do not reload; other ids do.
    console.clear();
    view->setFrames(frames(10));
    EXPECT_TRUE(console.linesStartingWith("TimelineView:").empty());
    view->setFrames(frames(10, 100));
    EXPECT_EQ(console.linesStartingWith("TimelineView: loadAudioSegments").size(), 1u);
}

TEST_F(TimelineViewTest, HeaderNamesTheSelectedOrNewestFrame)
{
    EXPECT_EQ(TimelineView::formatTimeLabel(base, clock), "Today, 2:05 PM");
    EXPECT_EQ(TimelineView::formatTimeLabel(base - hours(24), clock), "Yesterday, 2:05 PM");
    EXPECT_EQ(TimelineView::formatTimeLabel(base - hours(48), clock), "Mar 5, 2025 at 2:05 PM");

    auto view = strip();
    view->setFrames(frames(3)); // newest at base + 10 s
    view->show();
    EXPECT_EQ(view->headerText(), "Today, 2:05 PM");
    view->setSelectedFrame(frame(77, -3 * 3600)); // not in the list
    EXPECT_EQ(view->headerText(), "Today, 11:05 AM");
    FrameRecord unreadable = frame(78, 0);
    unreadable.createdAt = "yesterday";
    view->setSelectedFrame(unreadable);
    EXPECT_EQ(view->headerText(), "Today, 2:05 PM");
}

TEST_F(TimelineViewTest, ClicksSelectThroughTheBindingAndSelectionCentres)
{
    auto view = strip();
    view->setFrames(frames(200));
    std::vector<std::int64_t> clicked;
    view->onSelectFrame = [&](const FrameRecord &record) { clicked.push_back(record.id); };
    view->show();
    QCoreApplication::processEvents();

    // Oldest on the left: the first cell is frame 1.
    QScrollBar *bar = view->row()->horizontalScrollBar();
    EXPECT_EQ(bar->value(), 0);
    ASSERT_TRUE(view->cells().count(1));
    QTest::mouseClick(view->cells().at(1), Qt::LeftButton);
    EXPECT_EQ(clicked, std::vector<std::int64_t>{1});
    EXPECT_FALSE(view->cells().at(1)->isSelected()); // only the binding's new value changes the look

    view->setSelectedFrame(frame(100, 5 * 99));
    const int centre = TimelineView::rowInset + 99 * (TimelineFrameView::cellWidth + TimelineView::cellSpacing) +
                       TimelineFrameView::cellWidth / 2;
    EXPECT_EQ(bar->value(), centre - view->row()->viewport()->width() / 2);
    ASSERT_TRUE(view->cells().count(100));
    EXPECT_TRUE(view->cells().at(100)->isSelected());
    // Far cells do not exist: the row is built lazily.
    EXPECT_FALSE(view->cells().count(1));
    EXPECT_LT(view->cells().size(), 60u);

    // No selection, or one that no cell carries, leaves the row where it is.
    const int where = bar->value();
    view->setSelectedFrame(std::nullopt);
    view->setSelectedFrame(frame(5000, 0));
    EXPECT_EQ(bar->value(), where);
}

TEST_F(TimelineViewTest, ThumbnailsComeFromFilesAndChunksAndElseStayPlaceholders)
{
    storeFile(picture(640, 200, 200), "file.jpg"); // not 5:3: stretched
    const std::int64_t chunk = makeChunk(2);
    const std::int64_t fromFile = insertFrame("file.jpg", 0);
    const std::int64_t packedLater = insertFrame("gone.jpg", 5, chunk, 1);
    const std::int64_t missing = insertFrame("missing.jpg", 10);
    auto view = strip();
    view->setFrames({frame(missing, 10, "missing.jpg"), frame(packedLater, 5, "gone.jpg"),
                     frame(fromFile, 0, "file.jpg")});
    view->setSelectedFrame(frame(fromFile, 0, "file.jpg"));
    view->show();

    const auto cell = [&](std::int64_t id) { return view->cells().at(id); };
    ASSERT_TRUE(waitFor([&] { return !cell(fromFile)->thumbnail().isNull() && !cell(packedLater)->thumbnail().isNull(); }));
    EXPECT_EQ(cell(fromFile)->thumbnail().size(), QSize(200, 120));
    EXPECT_NEAR(qRed(cell(fromFile)->thumbnail().pixel(100, 60)), 200, 8);
    EXPECT_NEAR(qRed(cell(packedLater)->thumbnail().pixel(100, 60)), 60, 12);
    QTest::qWait(50);
    EXPECT_TRUE(cell(missing)->thumbnail().isNull());
    EXPECT_EQ(cell(missing)->formattedTime(), "2:05:40 PM");
    savePicture(*view, "Timeline-thumbnails");
}

TEST_F(TimelineViewTest, ClickingABarOpensItsRecording)
{
    insertRecording(5, 15);
    auto view = strip();
    view->setFrames(frames(10));
    std::vector<std::int64_t> opened;
    view->ruler()->onOpenRecording = [&](const AudioSegmentRecord &segment) { opened.push_back(segment.id); };
    view->show();
    ASSERT_EQ(view->audioSegments().size(), 1u);
    const QRectF bar = *TimelineRuler::barRect(view->audioSegments()[0], *view->timelineStart(), *view->timelineEnd(),
                                               view->ruler()->size());
    QTest::mouseClick(view->ruler(), Qt::LeftButton, {}, bar.center().toPoint());
    QTest::mouseClick(view->ruler(), Qt::LeftButton, {}, QPoint(2, 2));
    EXPECT_EQ(opened, std::vector<std::int64_t>{view->audioSegments()[0].id});
}

} // namespace
