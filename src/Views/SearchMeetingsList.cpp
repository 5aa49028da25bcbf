#include "Views/SearchMeetingsList.h"

#include "Views/PopoverStyle.h"
#include "Views/SearchListParts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <cmath>
#include <cstdio>

using SearchStyle::TextStyle;

MeetingRow::MeetingRow(const AudioSegmentRecord &meeting, const std::string &shownStatus, QWidget *parent)
    : RoundedBox(parent, 8), m_meeting(meeting)
{
    const std::string &statusText = shownStatus.empty() ? meeting.status : shownStatus;
    QVBoxLayout *lines = buildListRow(this, "waveform", PopoverStyle::purple()).lines;
    auto *top = new QHBoxLayout;
    QLabel *start = SearchStyle::label(QString::fromStdString(formatDate(meeting.startTime)), TextStyle::subheadline,
                                       this, QColor(), QFont::Medium);
    start->setObjectName(QStringLiteral("startTime"));
    top->addWidget(start);
    top->addStretch(1);
    if (meeting.duration) {
        auto *badge = new RoundedBox(this, 4);
        badge->setObjectName(QStringLiteral("durationBadge"));
        badge->setFill(SearchStyle::tinted(SearchStyle::secondary(), 0.1));
        auto *badgeLayout = new QHBoxLayout(badge);
        badgeLayout->setContentsMargins(6, 2, 6, 2);
        QLabel *text = SearchStyle::label(QString::fromStdString(formatDuration(*meeting.duration)),
                                          TextStyle::caption, badge, SearchStyle::secondary());
        text->setObjectName(QStringLiteral("duration"));
        badgeLayout->addWidget(text);
        top->addWidget(badge);
    }
    lines->addLayout(top);

    QLabel *source = SearchStyle::label(QString::fromStdString(capitalized(meeting.source)), TextStyle::caption, this,
                                        SearchStyle::secondary());
    source->setObjectName(QStringLiteral("source"));
    lines->addWidget(source);

    auto *statusLine = new QHBoxLayout;
    statusLine->setSpacing(4);
    QLabel *dot = PopoverStyle::dot(statusColor(statusText), this);
    dot->setObjectName(QStringLiteral("statusDot"));
    dot->setFixedSize(6, 6);
    dot->setScaledContents(true);
    statusLine->addWidget(dot);
    // A status of a few words ("completed without the system audio track")
    // reads as a sentence.
    QString shown = QString::fromStdString(statusText);
    if (!shown.isEmpty())
        shown[0] = shown[0].toUpper();
    QLabel *status = SearchStyle::label(shown, TextStyle::caption2, this, SearchStyle::secondary());
    status->setObjectName(QStringLiteral("status"));
    status->setWordWrap(true);
    statusLine->addWidget(status);
    statusLine->addStretch(1);
    lines->addLayout(statusLine);
}

std::string MeetingRow::formatDate(const std::string &startTime)
{
    return formatListDate(startTime);
}

std::string MeetingRow::formatDuration(double seconds)
{
    // Durations are finite; a value that is not is shown as nothing rather than wrapped.
    if (!std::isfinite(seconds))
        return {};
    const long long whole = static_cast<long long>(seconds);
    char text[48];
    if (whole < 60)
        std::snprintf(text, sizeof text, "%llds", whole);
    else
        std::snprintf(text, sizeof text, "%lldm %llds", whole / 60, whole % 60);
    return text;
}

std::string MeetingRow::capitalized(const std::string &text)
{
    QString result = QString::fromStdString(text);
    bool wordStart = true;
    for (QChar &c : result) {
        if (c.isSpace()) {
            wordStart = true;
            continue;
        }
        c = wordStart ? c.toUpper() : c.toLower();
        wordStart = false;
    }
    return result.toStdString();
}

QColor MeetingRow::statusColor(const std::string &status)
{
    return status == "completed" ? PopoverStyle::green() : PopoverStyle::orange();
}

void MeetingRow::mousePressEvent(QMouseEvent *event)
{
    event->accept();
}

void MeetingRow::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit clicked();
}

MeetingsListView::MeetingsListView(std::function<void(const AudioSegmentRecord &)> onSelectMeeting,
                                   std::function<void()> onLoadMore,
                                   std::function<void(std::optional<TimePoint>)> setDateFilter, QWidget *parent)
    : DayFilteredList(QStringLiteral("All Meetings"), "waveform", std::move(onLoadMore), std::move(setDateFilter),
                      parent),
      m_onSelectMeeting(std::move(onSelectMeeting))
{
    setContent({}, false, std::nullopt);
}

void MeetingsListView::setContent(const std::vector<AudioSegmentRecord> &meetings, bool hasMore,
                                  std::optional<TimePoint> dateFilter,
                                  const std::function<std::string(const AudioSegmentRecord &)> &statusOf)
{
    std::vector<QWidget *> rows;
    for (const AudioSegmentRecord &meeting : meetings) {
        auto *row = new MeetingRow(meeting, statusOf ? statusOf(meeting) : std::string());
        QObject::connect(row, &MeetingRow::clicked, this, [this, row] {
            if (m_onSelectMeeting)
                m_onSelectMeeting(row->meeting());
        });
        rows.push_back(row);
    }
    if (dateFilter)
        showRows(rows, hasMore, dateFilter, QStringLiteral("No meetings on this day"),
                 QStringLiteral("Pick another date or show all meetings"));
    else
        showRows(rows, hasMore, dateFilter, QStringLiteral("No meetings yet"),
                 QStringLiteral("Record audio to see meetings here"));
}
