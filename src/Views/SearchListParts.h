#pragma once

#include <QScrollArea>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include <string>

class QColor;
class QDateEdit;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;
class RoundedBox;

// The parts that the Meetings and Starred lists share: the day filter above the
// list, the empty state and the scrolling list whose last row asks for more.

// The common shape of a Meetings or Starred row: `row` gets the control background,
// a 50-point tile on the left that shows `symbolName` tinted with `tint`, and beside
// it a column for the caller's text lines. The row's layout is returned too, so
// that the caller can add controls to the right of the lines.
struct ListRowParts
{
    QHBoxLayout *columns = nullptr;
    QVBoxLayout *lines = nullptr;
};
ListRowParts buildListRow(RoundedBox *row, const char *symbolName, const QColor &tint);

// A row's stored time as "Mar 2, 2026 at 3:04 PM", or the stored text itself when
// it does not parse.
std::string formatListDate(const std::string &stored);

// "calendar", a date field limited to today, "Show Day" and the button that
// clears the filter (shown only while a filter is set). The filter itself lives
// with the caller: the header shows it and writes it through onDateFilterChanged.
class DayFilterHeader : public QWidget
{
public:
    using TimePoint = std::chrono::system_clock::time_point;

    DayFilterHeader(const QString &clearButtonText, QWidget *parent = nullptr);

    void setDateFilter(std::optional<TimePoint> filter);
    // The date shown in the field; starts at the moment the header was made.
    TimePoint pickerDate() const { return m_pickerDate; }
    void setPickerDate(TimePoint date);

    std::function<void(std::optional<TimePoint>)> onDateFilterChanged;

    QDateEdit *dateField() const { return m_dateField; }
    QPushButton *showDayButton() const { return m_showDay; }
    QPushButton *clearButton() const { return m_clear; }

private:
    void updateButtons();

    TimePoint m_pickerDate;
    std::optional<TimePoint> m_dateFilter;
    QDateEdit *m_dateField = nullptr;
    QPushButton *m_showDay = nullptr;
    QPushButton *m_clear = nullptr;
};

// An image, a title and a subtitle in the middle of the pane.
class ListEmptyState : public QWidget
{
public:
    ListEmptyState(const char *symbolName, QWidget *parent = nullptr);
    void setTexts(const QString &title, const QString &subtitle);
    QString title() const;
    QString subtitle() const;

private:
    QLabel *m_title = nullptr;
    QLabel *m_subtitle = nullptr;
};

// A vertical list of rows, 8 points apart, ending in a loading row while more may
// exist. Each time the loading row comes into view it asks for the next page once.
class PagedListArea : public QScrollArea
{
public:
    explicit PagedListArea(QWidget *parent = nullptr);

    // Replaces the rows; the list takes them.
    void setRows(const std::vector<QWidget *> &rows);
    const std::vector<QWidget *> &rows() const { return m_rows; }
    void setShowsLoadingRow(bool shows);
    bool showsLoadingRow() const { return m_showsLoadingRow; }
    QWidget *loadingRow() const { return m_loadingRow; }

    std::function<void()> onLoadMore;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void scheduleCheck();
    void checkLoadingRow();
    bool loadingRowInView() const;

    QWidget *m_content = nullptr;
    QVBoxLayout *m_layout = nullptr;
    QWidget *m_loadingRow = nullptr;
    std::vector<QWidget *> m_rows;
    bool m_showsLoadingRow = false;
    bool m_loadingRowWasInView = false;
    bool m_checkScheduled = false;
};

// A tab listing records by day: the day filter over either the empty state or the
// paged rows. The Meetings and Starred tabs fill it with their own rows and texts.
class DayFilteredList : public QWidget
{
public:
    using TimePoint = std::chrono::system_clock::time_point;

    DayFilteredList(const QString &clearButtonText, const char *emptySymbol, std::function<void()> onLoadMore,
                    std::function<void(std::optional<TimePoint>)> setDateFilter, QWidget *parent = nullptr);

    DayFilterHeader *header() const { return m_header; }
    ListEmptyState *emptyState() const { return m_emptyState; }
    PagedListArea *list() const { return m_list; }
    bool showsEmptyState() const;

protected:
    // Shows the rows (the list takes them), or the empty state with its texts
    // when there are none; more pages are offered only without a day filter.
    void showRows(const std::vector<QWidget *> &rows, bool hasMore, std::optional<TimePoint> dateFilter,
                  const QString &emptyTitle, const QString &emptySubtitle);

private:
    DayFilterHeader *m_header = nullptr;
    QStackedWidget *m_content = nullptr;
    ListEmptyState *m_emptyState = nullptr;
    PagedListArea *m_list = nullptr;
};
