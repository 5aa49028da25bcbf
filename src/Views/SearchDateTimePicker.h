#pragma once

#include "Platform/Core/Clock.h"
#include "Storage/Records.h"

#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QGridLayout;
class QLabel;
class QScrollArea;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;
class TimelineStore;

// The content of the search window's "Jump to Date" popover: a month calendar in
// which only days holding frames can be chosen, the 24 hours of the chosen day in
// which only hours holding frames can be chosen, and a button that jumps to the
// first frame of the chosen hour. All days and hours are local.
class DateTimePickerView : public QWidget
{
    Q_OBJECT

public:
    using TimePoint = std::chrono::system_clock::time_point;

    // How a day's number is coloured.
    enum class DayColor { selected, faint, today, primary };

    DateTimePickerView(TimePoint initialDate, std::function<void()> onDismiss,
                       std::function<void(const FrameRecord &)> onJumpToFrame,
                       std::function<void(TimePoint)> onJumpToDate, QWidget *parent = nullptr);
    DateTimePickerView(TimePoint initialDate, std::function<void()> onDismiss,
                       std::function<void(const FrameRecord &)> onJumpToFrame,
                       std::function<void(TimePoint)> onJumpToDate, TimelineStore &store, Clock &clock,
                       QWidget *parent = nullptr);
    ~DateTimePickerView() override;

    TimePoint selectedDate() const { return m_selectedDate; }
    TimePoint displayedMonth() const { return m_displayedMonth; }
    int selectedHour() const { return m_selectedHour; }
    const std::set<std::string> &datesWithData() const { return m_datesWithData; }
    const std::set<int> &hoursWithData() const { return m_hoursWithData; }
    bool isLoadingDates() const { return m_isLoadingDates; }

    // The cells of the displayed month: a blank (nothing) per weekday before the
    // first, Sunday first, then the start of each day.
    std::vector<std::optional<TimePoint>> daysInMonth() const;
    bool isDayEnabled(TimePoint day) const;
    DayColor dayColor(TimePoint day, bool hasFrames) const;
    bool isNextMonthEnabled() const;
    QString jumpButtonText() const;

    void changeMonth(int months);
    void selectDay(TimePoint day);
    void selectHour(int hour);
    void applySelection();

    // "12 AM", "9 AM", "1 PM".
    static std::string formatHour(int hour);
    // The local day as "yyyy-MM-dd" in Gregorian ASCII digits, whatever the locale.
    static std::string dayKey(TimePoint day);

signals:
    void datesLoaded();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void loadDates();
    void rebuild();
    void rebuildGrid();
    void rebuildHours();

    std::function<void()> m_onDismiss;
    std::function<void(const FrameRecord &)> m_onJumpToFrame;
    std::function<void(TimePoint)> m_onJumpToDate;
    TimelineStore &m_store;
    Clock &m_clock;

    TimePoint m_selectedDate;
    TimePoint m_displayedMonth;
    int m_selectedHour = 0;
    std::set<std::string> m_datesWithData;
    std::set<int> m_hoursWithData;
    bool m_isLoadingDates = true;
    bool m_loadStarted = false;

    QStackedWidget *m_body = nullptr;
    QLabel *m_monthLabel = nullptr;
    QToolButton *m_nextMonth = nullptr;
    QGridLayout *m_grid = nullptr;
    QWidget *m_gridHost = nullptr;
    QVBoxLayout *m_hourList = nullptr;
    QWidget *m_hourHost = nullptr;
    QScrollArea *m_hourScroll = nullptr;
    QPushButton *m_jumpButton = nullptr;
};
