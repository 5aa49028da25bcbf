#pragma once

#include "Platform/Core/Clock.h"
#include "Storage/Records.h"
#include "Views/FrameImageLoader.h"

#include <QImage>
#include <QRectF>
#include <QWidget>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QScrollArea;
class TimelineStore;

using TimelineTime = std::chrono::system_clock::time_point;

// The band above the strip's thumbnails: the span from the oldest to the newest
// frame laid linearly over the width, with clock-time ticks, one bar per audio
// recording and a red marker at the selected frame's time. A bar's tooltip gives
// the recording's length; a click opens it in the meeting review window.
class TimelineRuler : public QWidget
{
public:
    explicit TimelineRuler(QWidget *parent = nullptr);

    void setSpan(TimelineTime startTime, TimelineTime endTime, TimelineTime currentTime);
    void setAudioSegments(std::vector<AudioSegmentRecord> segments);
    // Opens a clicked recording; the meeting review window unless replaced.
    std::function<void(const AudioSegmentRecord &)> onOpenRecording;

    std::vector<TimelineTime> timeMarkers() const;

    // Seconds between ticks for a span of that many seconds.
    static int tickInterval(double spanSeconds);
    static std::vector<TimelineTime> timeMarkers(TimelineTime start, TimelineTime end);
    static std::string tooltipText(const AudioSegmentRecord &segment);
    // The horizontal position of a time on a ruler `width` wide; the middle for an empty span.
    static double position(TimelineTime time, TimelineTime start, TimelineTime end, double width);
    // The bar of a recording, or nothing when its start does not parse; the
    // span laid over the whole of `size`'s width.
    static std::optional<QRectF> barRect(const AudioSegmentRecord &segment, TimelineTime start, TimelineTime end,
                                         QSizeF size);

    // The stretch of the ruler that the span is laid over: the whole width
    // unless the strip sets it. The strip lays it from the centre of the oldest
    // cell to that of the newest while its row is narrower than the window, so
    // the marker and the bars stand above the cells they belong to.
    void setTrack(double left, double width);
    void clearTrack();
    // Where a time lies on this ruler, and the bar of a recording on it.
    double positionOf(TimelineTime time) const;
    std::optional<QRectF> barRectOf(const AudioSegmentRecord &segment) const;
    // The horizontal centre of the current-time marker.
    double markerPosition() const { return positionOf(m_currentTime); }

protected:
    void paintEvent(QPaintEvent *event) override;
    bool event(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    // The topmost bar under a point.
    const AudioSegmentRecord *segmentAt(QPointF point) const;

    TimelineTime m_startTime;
    TimelineTime m_endTime;
    TimelineTime m_currentTime;
    std::vector<AudioSegmentRecord> m_segments;
    std::optional<std::pair<double, double>> m_track; // left, width
};

// One thumbnail of the strip: a 100 x 60 picture of the frame over its time,
// outlined when selected. It loads its picture each time it comes on screen and
// shows a grey placeholder until one arrives.
class TimelineFrameView : public QWidget
{
    Q_OBJECT

public:
    static constexpr int cellWidth = 100;
    static constexpr int pictureHeight = 60;
    static constexpr int cellHeight = 74;
    static constexpr QSize thumbnailSize{200, 120};

    TimelineFrameView(FrameRecord frame, bool isSelected, FrameImageLoader &loader, QWidget *parent = nullptr);

    const FrameRecord &frame() const { return m_frame; }
    bool isSelected() const { return m_isSelected; }
    void setSelected(bool selected);
    const QImage &thumbnail() const { return m_thumbnail; }
    // The capture time in the medium time style ("3:07:05 PM"); empty when it does not parse.
    std::string formattedTime() const;
    void loadThumbnail();

signals:
    void clicked(const FrameRecord &frame);
    void thumbnailChanged();

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    FrameRecord m_frame;
    bool m_isSelected = false;
    FrameImageLoader &m_loader;
    QImage m_thumbnail;
};

// The timeline strip: the frames of the search model's timeline window in one
// row of thumbnails, oldest on the left, with the selected frame's time and the
// ruler above and the counts below. A click on a thumbnail is handed to
// onSelectFrame; the row centres the selected frame whenever its id changes.
class TimelineView : public QWidget
{
    Q_OBJECT

public:
    static constexpr int cellSpacing = 4;
    static constexpr int rowInset = 8;

    explicit TimelineView(QWidget *parent = nullptr);
    TimelineView(TimelineStore &store, FrameImageLoader &loader, Clock &clock, QWidget *parent = nullptr);

    // Newest first. A list with other ids (in order) reloads the recordings.
    void setFrames(std::vector<FrameRecord> frames);
    const std::vector<FrameRecord> &frames() const { return m_frames; }
    void setSelectedFrame(std::optional<FrameRecord> frame);
    const std::optional<FrameRecord> &selectedFrame() const { return m_selectedFrame; }
    std::function<void(const FrameRecord &)> onSelectFrame;

    std::optional<TimelineTime> timelineStart() const;
    std::optional<TimelineTime> timelineEnd() const;
    const std::vector<AudioSegmentRecord> &audioSegments() const { return m_audioSegments; }
    void loadAudioSegments();

    // "Today, 3:07 PM", "Yesterday, 3:07 PM" or "Mar 5, 2025 at 3:07 PM".
    static std::string formatTimeLabel(TimelineTime time, const Clock &clock = Clock::system());

    QString headerText() const;
    QString footerText() const;
    TimelineRuler *ruler() const { return m_ruler; }
    QScrollArea *row() const { return m_scrollArea; }
    // The cells that exist now, those on or near the screen, by frame id.
    const std::map<std::int64_t, TimelineFrameView *> &cells() const { return m_cells; }

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void updateHeaderAndRuler();
    void updateFooter();
    void layoutRow();
    void updateVisibleCells();
    void updateRulerTrack();
    void centreOn(std::int64_t frameId);
    int displayIndexOf(std::int64_t frameId) const;

    TimelineStore &m_store;
    FrameImageLoader &m_loader;
    Clock &m_clock;
    std::vector<FrameRecord> m_frames;
    std::optional<FrameRecord> m_selectedFrame;
    std::vector<AudioSegmentRecord> m_audioSegments;
    bool m_hasBeenShown = false;

    QLabel *m_header = nullptr;
    TimelineRuler *m_ruler = nullptr;
    QScrollArea *m_scrollArea = nullptr;
    QWidget *m_rowContent = nullptr;
    QLabel *m_frameCount = nullptr;
    QLabel *m_audioBullet = nullptr;
    QLabel *m_audioCount = nullptr;
    std::map<std::int64_t, TimelineFrameView *> m_cells;
};
