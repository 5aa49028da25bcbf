#include "Views/TimelineView.h"

#include "Platform/Core/Console.h"
#include "Platform/Core/DateFormatting.h"
#include "Platform/Core/DurationFormatting.h"
#include "Storage/TimeFormatting.h"
#include "Storage/TimelineStore.h"
#include "Views/MeetingDetailWindowController.h"
#include "Views/SymbolImage.h"

#include <QHBoxLayout>
#include <QFontMetricsF>
#include <QHelpEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

using Seconds = std::chrono::duration<double>;

double secondsBetween(TimelineTime from, TimelineTime to)
{
    return std::chrono::duration_cast<Seconds>(to - from).count();
}

QColor secondaryColour(const QWidget *widget)
{
    return widget->palette().color(QPalette::PlaceholderText);
}

QLabel *plainLabel(QWidget *parent, double pointDelta = 0, bool bold = false)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPointSizeF(std::max(6.0, font.pointSizeF() + pointDelta));
    font.setBold(bold);
    label->setFont(font);
    return label;
}

} // namespace

// ---------------------------------------------------------------------------
// Ruler

TimelineRuler::TimelineRuler(QWidget *parent) : QWidget(parent)
{
    setFixedHeight(30);
    setMouseTracking(true);
    onOpenRecording = [](const AudioSegmentRecord &segment) {
        MeetingDetailWindowController::shared().showMeeting(segment, std::nullopt);
    };
}

void TimelineRuler::setSpan(TimelineTime startTime, TimelineTime endTime, TimelineTime currentTime)
{
    m_startTime = startTime;
    m_endTime = endTime;
    m_currentTime = currentTime;
    update();
}

void TimelineRuler::setAudioSegments(std::vector<AudioSegmentRecord> segments)
{
    m_segments = std::move(segments);
    update();
}

int TimelineRuler::tickInterval(double spanSeconds)
{
    if (spanSeconds < 1800)
        return 300;
    if (spanSeconds < 7200)
        return 900;
    return 1800;
}

std::vector<TimelineTime> TimelineRuler::timeMarkers() const
{
    return timeMarkers(m_startTime, m_endTime);
}

std::vector<TimelineTime> TimelineRuler::timeMarkers(TimelineTime start, TimelineTime end)
{
    std::vector<TimelineTime> markers;
    if (start > end)
        return markers;
    const auto interval = std::chrono::seconds(tickInterval(secondsBetween(start, end)));
    for (TimelineTime tick = start; tick <= end; tick += interval)
        markers.push_back(tick);
    return markers;
}

std::string TimelineRuler::tooltipText(const AudioSegmentRecord &segment)
{
    return "Audio recording: " + DurationFormatting::minutesAndSeconds(segment.duration.value_or(0)) + " - Click to play";
}

double TimelineRuler::position(TimelineTime time, TimelineTime start, TimelineTime end, double width)
{
    const double span = secondsBetween(start, end);
    const double fraction = span > 0 ? secondsBetween(start, time) / span : 0.5;
    return width * fraction;
}

void TimelineRuler::setTrack(double left, double width)
{
    const std::pair<double, double> track{left, std::max(width, 0.0)};
    if (m_track == track)
        return;
    m_track = track;
    update();
}

void TimelineRuler::clearTrack()
{
    if (!m_track)
        return;
    m_track.reset();
    update();
}

double TimelineRuler::positionOf(TimelineTime time) const
{
    if (!m_track)
        return position(time, m_startTime, m_endTime, width());
    return m_track->first + position(time, m_startTime, m_endTime, m_track->second);
}

std::optional<QRectF> TimelineRuler::barRectOf(const AudioSegmentRecord &segment) const
{
    if (!m_track)
        return barRect(segment, m_startTime, m_endTime, size());
    std::optional<QRectF> bar = barRect(segment, m_startTime, m_endTime, QSizeF(m_track->second, height()));
    if (bar)
        bar->translate(m_track->first, 0);
    return bar;
}

std::optional<QRectF> TimelineRuler::barRect(const AudioSegmentRecord &segment, TimelineTime start, TimelineTime end,
                                             QSizeF size)
{
    const std::optional<TimelineTime> begin = TimeFormatting::parseIso8601(segment.startTime);
    if (!begin)
        return std::nullopt;
    std::optional<TimelineTime> finish = segment.endTime ? TimeFormatting::parseIso8601(*segment.endTime) : std::nullopt;
    if (!finish) {
        const double length = segment.duration.value_or(60);
        finish = *begin + std::chrono::duration_cast<TimelineTime::duration>(Seconds(std::isfinite(length) ? length : 60));
    }
    const double left = position(*begin, start, end, size.width());
    const double width = std::max(position(*finish, start, end, size.width()) - left, 8.0);
    return QRectF(left, 2, width, size.height() - 4);
}

void TimelineRuler::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), QColor(128, 128, 128, int(0.1 * 255)));

    const QColor secondary = secondaryColour(this);
    const QPixmap waveform = SymbolImage::pixmap("waveform", Qt::white, 8, devicePixelRatioF());
    for (const AudioSegmentRecord &segment : m_segments) {
        const std::optional<QRectF> bar = barRectOf(segment);
        if (!bar)
            continue;
        QPainterPath path;
        path.addRoundedRect(*bar, 2, 2);
        painter.fillPath(path, QColor(175, 82, 222, int(0.4 * 255)));
        if (bar->width() > 20 && !waveform.isNull())
            painter.drawPixmap(QPointF(bar->center().x() - 4, bar->center().y() - 4), waveform);
    }

    QFont tickFont = font();
    tickFont.setPointSizeF(7);
    painter.setFont(tickFont);
    const QFontMetricsF metrics(tickFont);
    const double middle = height() / 2.0;
    for (const TimelineTime tick : timeMarkers()) {
        const double x = positionOf(tick);
        painter.fillRect(QRectF(x - 0.5, middle - 9, 1, 8), secondary);
        painter.setPen(secondary);
        // The time under its tick, moved in just enough to be read whole at
        // the ruler's ends.
        const QString text = QString::fromStdString(DateFormatting::format(tick, DateFormatting::shortTimePattern));
        const double textWidth = std::ceil(metrics.horizontalAdvance(text)) + 2;
        const double left = std::clamp(x - textWidth / 2, 0.0, std::max(0.0, width() - textWidth));
        painter.drawText(QRectF(left, middle + 1, textWidth, std::ceil(metrics.height())), Qt::AlignHCenter | Qt::AlignTop,
                         text);
    }

    const double marker = markerPosition();
    painter.fillRect(QRectF(marker - 1, 0, 2, height()), Qt::red);
}

const AudioSegmentRecord *TimelineRuler::segmentAt(QPointF point) const
{
    for (auto segment = m_segments.rbegin(); segment != m_segments.rend(); ++segment) {
        const std::optional<QRectF> bar = barRectOf(*segment);
        if (bar && bar->contains(point))
            return &*segment;
    }
    return nullptr;
}

bool TimelineRuler::event(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        if (const AudioSegmentRecord *segment = segmentAt(help->pos()))
            QToolTip::showText(help->globalPos(), QString::fromStdString(tooltipText(*segment)), this);
        else
            QToolTip::hideText();
        return true;
    }
    return QWidget::event(event);
}

void TimelineRuler::mousePressEvent(QMouseEvent *event)
{
    const AudioSegmentRecord *segment = segmentAt(event->position());
    if (!segment || event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    if (onOpenRecording)
        onOpenRecording(*segment);
}

// ---------------------------------------------------------------------------
// Thumbnail cell

TimelineFrameView::TimelineFrameView(FrameRecord frame, bool isSelected, FrameImageLoader &loader, QWidget *parent)
    : QWidget(parent), m_frame(std::move(frame)), m_isSelected(isSelected), m_loader(loader)
{
    setFixedSize(cellWidth, cellHeight);
}

void TimelineFrameView::setSelected(bool selected)
{
    if (m_isSelected == selected)
        return;
    m_isSelected = selected;
    update();
}

std::string TimelineFrameView::formattedTime() const
{
    const std::optional<TimelineTime> time = TimeFormatting::parseIso8601(m_frame.createdAt);
    return time ? DateFormatting::format(*time, "h:mm:ss a") : std::string();
}

void TimelineFrameView::loadThumbnail()
{
    const FrameImageLoader::Source source{m_frame.id, m_frame.imagePath, m_frame.chunkId, m_frame.frameIndex};
    // The small rendering is made on the loading thread too: only it comes back.
    m_loader.loadAsync<QImage>(
        this, source,
        [](FrameImageLoader::Picture picture) {
            if (!picture)
                return QImage();
            const QImage full(picture->pixels.data(), picture->width, picture->height, picture->bytesPerRow,
                              QImage::Format_RGB32);
            return full.scaled(thumbnailSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        },
        [this](QImage thumbnail) {
            // A load that finds nothing leaves the current picture.
            if (thumbnail.isNull())
                return;
            m_thumbnail = std::move(thumbnail);
            update();
            emit thumbnailChanged();
        });
}

void TimelineFrameView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF picture(0, 0, cellWidth, pictureHeight);
    QPainterPath rounded;
    rounded.addRoundedRect(picture.adjusted(1, 1, -1, -1), 4, 4);
    if (m_thumbnail.isNull()) {
        painter.fillPath(rounded, QColor(128, 128, 128, int(0.2 * 255)));
    } else {
        painter.save();
        painter.setClipPath(rounded);
        painter.drawImage(picture, m_thumbnail);
        painter.restore();
        if (m_isSelected)
            painter.strokePath(rounded, QPen(palette().color(QPalette::Highlight), 2));
    }
    QFont small = font();
    small.setPointSizeF(7);
    painter.setFont(small);
    painter.setPen(secondaryColour(this));
    painter.drawText(QRectF(0, pictureHeight + 2, cellWidth, cellHeight - pictureHeight - 2),
                     Qt::AlignHCenter | Qt::AlignTop, QString::fromStdString(formattedTime()));
}

void TimelineFrameView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    loadThumbnail();
}

void TimelineFrameView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit clicked(m_frame);
}

// ---------------------------------------------------------------------------
// Strip

TimelineView::TimelineView(QWidget *parent)
    : TimelineView(TimelineStore::shared(), FrameImageLoader::shared(), Clock::system(), parent)
{
}

TimelineView::TimelineView(TimelineStore &store, FrameImageLoader &loader, Clock &clock, QWidget *parent)
    : QWidget(parent), m_store(store), m_loader(loader), m_clock(clock)
{
    setAutoFillBackground(true);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_header = plainLabel(this, 0, true);
    m_header->setObjectName("timeLabel");
    m_header->setAlignment(Qt::AlignCenter);
    m_header->setContentsMargins(12, 8, 12, 8);
    layout->addWidget(m_header);

    m_ruler = new TimelineRuler(this);
    // The strip's height does not change when the ruler comes and goes.
    QSizePolicy keepSpace = m_ruler->sizePolicy();
    keepSpace.setRetainSizeWhenHidden(true);
    m_ruler->setSizePolicy(keepSpace);
    layout->addWidget(m_ruler);

    m_scrollArea = new QScrollArea(this);
    // The row is 80 high; the scroll bar, where the style shows one, lies
    // below it rather than over the cells' times.
    m_scrollArea->setFixedHeight(80 + m_scrollArea->horizontalScrollBar()->sizeHint().height());
    m_scrollArea->setFrameShape(QFrame::NoFrame);
    m_scrollArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_scrollArea->setWidgetResizable(false);
    m_rowContent = new QWidget;
    m_scrollArea->setWidget(m_rowContent);
    m_scrollArea->viewport()->installEventFilter(this);
    connect(m_scrollArea->horizontalScrollBar(), &QScrollBar::valueChanged, this,
            [this] { updateVisibleCells(); });
    layout->addWidget(m_scrollArea);

    auto *footer = new QHBoxLayout;
    footer->setContentsMargins(12, 8, 12, 8);
    footer->setSpacing(4);
    m_frameCount = plainLabel(this, -2);
    m_frameCount->setObjectName("frameCount");
    m_audioBullet = plainLabel(this);
    m_audioBullet->setText("\u2022");
    m_audioCount = plainLabel(this, -2);
    m_audioCount->setObjectName("audioCount");
    QPalette purple = m_audioCount->palette();
    purple.setColor(QPalette::WindowText, QColor(175, 82, 222));
    m_audioCount->setPalette(purple);
    for (QLabel *label : {m_frameCount, m_audioBullet}) {
        QPalette secondary = label->palette();
        secondary.setColor(QPalette::WindowText, secondary.color(QPalette::PlaceholderText));
        label->setPalette(secondary);
    }
    footer->addWidget(m_frameCount);
    footer->addWidget(m_audioBullet);
    footer->addWidget(m_audioCount);
    footer->addStretch();
    layout->addLayout(footer);

    updateHeaderAndRuler();
    updateFooter();
}

void TimelineView::setFrames(std::vector<FrameRecord> frames)
{
    const bool otherFrames = frames != m_frames;
    m_frames = std::move(frames);
    if (otherFrames) {
        for (auto &[id, cell] : m_cells)
            delete cell;
        m_cells.clear();
    }
    layoutRow();
    if (otherFrames && m_hasBeenShown)
        loadAudioSegments();
    updateHeaderAndRuler();
    updateFooter();
}

void TimelineView::setSelectedFrame(std::optional<FrameRecord> frame)
{
    const std::optional<std::int64_t> previousId = m_selectedFrame ? std::optional(m_selectedFrame->id) : std::nullopt;
    m_selectedFrame = std::move(frame);
    for (auto &[id, cell] : m_cells)
        cell->setSelected(m_selectedFrame && m_selectedFrame->id == id);
    updateHeaderAndRuler();
    if (m_selectedFrame && m_selectedFrame->id != previousId)
        centreOn(m_selectedFrame->id);
}

std::optional<TimelineTime> TimelineView::timelineStart() const
{
    return m_frames.empty() ? std::nullopt : TimeFormatting::parseIso8601(m_frames.back().createdAt);
}

std::optional<TimelineTime> TimelineView::timelineEnd() const
{
    return m_frames.empty() ? std::nullopt : TimeFormatting::parseIso8601(m_frames.front().createdAt);
}

void TimelineView::loadAudioSegments()
{
    const std::optional<TimelineTime> start = timelineStart();
    const std::optional<TimelineTime> end = timelineEnd();
    if (start && end) {
        m_audioSegments = m_store.getAudioSegmentsInRange(*start, *end);
        Console::print("TimelineView: loadAudioSegments range " + DateFormatting::utcDescription(*start) + " - " +
                       DateFormatting::utcDescription(*end) + ", found " + std::to_string(m_audioSegments.size()) + " segments");
    } else {
        Console::print("TimelineView: No timeline bounds, frames count: " + std::to_string(m_frames.size()));
        m_audioSegments.clear();
    }
    m_ruler->setAudioSegments(m_audioSegments);
    updateFooter();
}

std::string TimelineView::formatTimeLabel(TimelineTime time, const Clock &clock)
{
    const TimelineTime now = clock.now();
    const DateFormatting::LocalDay day = DateFormatting::localDay(time);
    if (day == DateFormatting::localDay(now))
        return "Today, " + DateFormatting::format(time, "h:mm a");
    if (day == DateFormatting::localDayAdding(now, -1))
        return "Yesterday, " + DateFormatting::format(time, "h:mm a");
    return DateFormatting::format(time, DateFormatting::mediumDateShortTimePattern);
}

QString TimelineView::headerText() const
{
    return m_header->text();
}

QString TimelineView::footerText() const
{
    QString text = m_frameCount->text();
    if (!m_audioSegments.empty())
        text += " " + m_audioBullet->text() + " " + m_audioCount->text();
    return text;
}

void TimelineView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!m_hasBeenShown) {
        m_hasBeenShown = true;
        loadAudioSegments();
    }
    updateVisibleCells();
}

bool TimelineView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_scrollArea->viewport() && event->type() == QEvent::Resize)
        layoutRow();
    return QWidget::eventFilter(watched, event);
}

void TimelineView::updateHeaderAndRuler()
{
    std::optional<TimelineTime> selectedTime =
        m_selectedFrame ? TimeFormatting::parseIso8601(m_selectedFrame->createdAt) : std::nullopt;
    std::optional<TimelineTime> labelTime = selectedTime;
    if (!labelTime && !m_frames.empty())
        labelTime = TimeFormatting::parseIso8601(m_frames.front().createdAt);
    m_header->setText(labelTime ? QString::fromStdString(formatTimeLabel(*labelTime, m_clock)) : "No frames");
    QPalette palette = m_header->palette();
    palette.setColor(QPalette::WindowText, labelTime ? QWidget::palette().color(QPalette::WindowText)
                                                     : QWidget::palette().color(QPalette::PlaceholderText));
    m_header->setPalette(palette);

    const std::optional<TimelineTime> start = timelineStart();
    const std::optional<TimelineTime> end = timelineEnd();
    m_ruler->setVisible(start && end);
    if (start && end)
        m_ruler->setSpan(*start, *end, selectedTime.value_or(m_clock.now()));
}

void TimelineView::updateFooter()
{
    m_frameCount->setText(QString::number(m_frames.size()) + " frames loaded");
    m_audioBullet->setVisible(!m_audioSegments.empty());
    m_audioCount->setVisible(!m_audioSegments.empty());
    m_audioCount->setText(QString::number(m_audioSegments.size()) + " audio");
}

void TimelineView::layoutRow()
{
    const int count = int(m_frames.size());
    const int width = count == 0 ? 2 * rowInset
                                 : 2 * rowInset + count * TimelineFrameView::cellWidth + (count - 1) * cellSpacing;
    m_rowContent->resize(width, std::max(m_scrollArea->viewport()->height(), TimelineFrameView::cellHeight));
    updateVisibleCells();
}

void TimelineView::updateVisibleCells()
{
    // Only the cells on or near the screen exist; the others are made when
    // scrolled near and dropped when scrolled away.
    const int pitch = TimelineFrameView::cellWidth + cellSpacing;
    const int viewportWidth = m_scrollArea->viewport()->width();
    const int left = m_scrollArea->horizontalScrollBar()->value() - viewportWidth;
    const int right = m_scrollArea->horizontalScrollBar()->value() + 2 * viewportWidth;
    const int count = int(m_frames.size());
    const int first = std::clamp((left - rowInset) / pitch, 0, count);
    const int last = std::clamp((right - rowInset) / pitch + 1, 0, count);

    std::map<std::int64_t, TimelineFrameView *> kept;
    for (int displayIndex = first; displayIndex < last; ++displayIndex) {
        const FrameRecord &frame = m_frames[std::size_t(count - 1 - displayIndex)];
        if (kept.count(frame.id))
            continue;
        TimelineFrameView *cell = nullptr;
        if (const auto found = m_cells.find(frame.id); found != m_cells.end()) {
            cell = found->second;
            m_cells.erase(found);
        } else {
            cell = new TimelineFrameView(frame, m_selectedFrame && m_selectedFrame->id == frame.id, m_loader,
                                         m_rowContent);
            connect(cell, &TimelineFrameView::clicked, this, [this](const FrameRecord &clicked) {
                if (onSelectFrame)
                    onSelectFrame(clicked);
            });
        }
        cell->move(rowInset + displayIndex * pitch, (m_rowContent->height() - TimelineFrameView::cellHeight) / 2);
        if (!cell->isVisible() && isVisible())
            cell->show();
        kept[frame.id] = cell;
    }
    for (auto &[id, cell] : m_cells)
        cell->deleteLater();
    m_cells = std::move(kept);
    updateRulerTrack();
}

void TimelineView::updateRulerTrack()
{
    // While the whole row fits, its cells stand still under the ruler: the span
    // runs from the oldest cell's centre to the newest one's, so the marker
    // stands over the selected cell. A row that scrolls keeps the whole width.
    const int count = int(m_frames.size());
    const int pitch = TimelineFrameView::cellWidth + cellSpacing;
    const QPoint rowOrigin = m_rowContent->mapTo(this, QPoint(0, 0)) - m_ruler->mapTo(this, QPoint(0, 0));
    if (count == 0 || m_rowContent->width() > m_scrollArea->viewport()->width()) {
        m_ruler->clearTrack();
        return;
    }
    const double first = rowOrigin.x() + rowInset + TimelineFrameView::cellWidth / 2.0;
    m_ruler->setTrack(first, double(count - 1) * pitch);
}

int TimelineView::displayIndexOf(std::int64_t frameId) const
{
    for (std::size_t i = 0; i < m_frames.size(); ++i) {
        if (m_frames[i].id == frameId)
            return int(m_frames.size() - 1 - i);
    }
    return -1;
}

void TimelineView::centreOn(std::int64_t frameId)
{
    const int displayIndex = displayIndexOf(frameId);
    if (displayIndex < 0)
        return;
    const int centre = rowInset + displayIndex * (TimelineFrameView::cellWidth + cellSpacing) +
                       TimelineFrameView::cellWidth / 2;
    m_scrollArea->horizontalScrollBar()->setValue(centre - m_scrollArea->viewport()->width() / 2);
}
