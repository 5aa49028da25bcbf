#pragma once

#include "Storage/Records.h"
#include "Views/SearchListParts.h"
#include "Views/SearchStyle.h"

#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>


// One recording of the Meetings tab: start, length, source and status.
class MeetingRow : public RoundedBox
{
    Q_OBJECT

public:
    // `status` is the one the row shows; the recording's when empty.
    explicit MeetingRow(const AudioSegmentRecord &meeting, const std::string &status = {}, QWidget *parent = nullptr);

    const AudioSegmentRecord &meeting() const { return m_meeting; }

    // The start in the medium date and short time styles, or the text as stored
    // when it does not parse.
    static std::string formatDate(const std::string &startTime);
    // "59s" under a minute, else "62m 5s": whole seconds, no hour unit.
    static std::string formatDuration(double seconds);
    // Each white-space separated word with its first letter in upper case and the
    // others in lower case.
    static std::string capitalized(const std::string &text);
    // Green for "completed", orange for every other status.
    static QColor statusColor(const std::string &status);

signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    AudioSegmentRecord m_meeting;
};

// The Meetings tab: the day filter, the recordings newest first a page at a time,
// and the empty state. It keeps no recordings of its own: the host hands it the
// model's page and filter and receives the user's choices.
class MeetingsListView : public DayFilteredList
{
public:
    MeetingsListView(std::function<void(const AudioSegmentRecord &)> onSelectMeeting, std::function<void()> onLoadMore,
                     std::function<void(std::optional<TimePoint>)> setDateFilter, QWidget *parent = nullptr);

    // `statusOf`, when given, names the status each row shows (else the recording's).
    void setContent(const std::vector<AudioSegmentRecord> &meetings, bool hasMore, std::optional<TimePoint> dateFilter,
                    const std::function<std::string(const AudioSegmentRecord &)> &statusOf = {});

private:
    std::function<void(const AudioSegmentRecord &)> m_onSelectMeeting;
};
