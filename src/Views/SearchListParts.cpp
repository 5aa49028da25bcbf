#include "Views/SearchListParts.h"

#include "Platform/Core/DateFormatting.h"
#include "Storage/TimeFormatting.h"
#include "Views/BusyIndicator.h"
#include "Views/PopoverStyle.h"
#include "Views/SearchStyle.h"

#include <QCoreApplication>
#include <QDateEdit>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

using SearchStyle::TextStyle;

ListRowParts buildListRow(RoundedBox *row, const char *symbolName, const QColor &tint)
{
    row->setFill(SearchStyle::controlBackground());
    ListRowParts parts;
    parts.columns = new QHBoxLayout(row);
    parts.columns->setContentsMargins(10, 10, 10, 10);
    parts.columns->setSpacing(12);

    auto *tile = new RoundedBox(row, 8);
    tile->setFixedSize(50, 50);
    tile->setFill(SearchStyle::tinted(tint, 0.2));
    auto *tileLayout = new QHBoxLayout(tile);
    tileLayout->setContentsMargins(0, 0, 0, 0);
    tileLayout->addWidget(PopoverStyle::symbol(symbolName, tint, tile, 22), 0, Qt::AlignCenter);
    parts.columns->addWidget(tile, 0, Qt::AlignTop);

    parts.lines = new QVBoxLayout;
    parts.lines->setSpacing(4);
    parts.columns->addLayout(parts.lines, 1);
    return parts;
}

std::string formatListDate(const std::string &stored)
{
    const auto time = TimeFormatting::parseIso8601(stored);
    return time ? DateFormatting::format(*time, DateFormatting::mediumDateShortTimePattern) : stored;
}

namespace {

QDate localDate(std::chrono::system_clock::time_point time)
{
    const DateFormatting::LocalDay day = DateFormatting::localDay(time);
    return QDate(day.year, day.month, day.day);
}

} // namespace

DayFilterHeader::DayFilterHeader(const QString &clearButtonText, QWidget *parent)
    : QWidget(parent), m_pickerDate(std::chrono::system_clock::now())
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(8);
    row->addWidget(PopoverStyle::symbol("calendar", SearchStyle::secondary(), this));

    m_dateField = new QDateEdit(this);
    m_dateField->setObjectName(QStringLiteral("dateField"));
    m_dateField->setCalendarPopup(false);
    m_dateField->setButtonSymbols(QAbstractSpinBox::NoButtons);
    m_dateField->setFixedWidth(110);
    // No day after today can be chosen.
    m_dateField->setMaximumDate(localDate(std::chrono::system_clock::now()));
    m_dateField->setDate(localDate(m_pickerDate));
    connect(m_dateField, &QDateEdit::dateChanged, this, [this](QDate date) {
        // The field changes the day and keeps the time of day of the date it shows.
        const QDateTime shown = QDateTime::fromSecsSinceEpoch(
            std::chrono::duration_cast<std::chrono::seconds>(m_pickerDate.time_since_epoch()).count());
        const QDateTime moved(date, shown.time());
        m_pickerDate = TimePoint(std::chrono::seconds(moved.toSecsSinceEpoch()));
        updateButtons();
    });
    row->addWidget(m_dateField);

    m_showDay = new QPushButton(QStringLiteral("Show Day"), this);
    m_showDay->setObjectName(QStringLiteral("showDayButton"));
    connect(m_showDay, &QPushButton::clicked, this, [this] {
        if (onDateFilterChanged)
            onDateFilterChanged(m_pickerDate);
    });
    row->addWidget(m_showDay);

    m_clear = new QPushButton(clearButtonText, this);
    m_clear->setObjectName(QStringLiteral("clearFilterButton"));
    connect(m_clear, &QPushButton::clicked, this, [this] {
        if (onDateFilterChanged)
            onDateFilterChanged(std::nullopt);
    });
    row->addWidget(m_clear);
    row->addStretch(1);
    updateButtons();
}

void DayFilterHeader::setDateFilter(std::optional<TimePoint> filter)
{
    m_dateFilter = filter;
    updateButtons();
}

void DayFilterHeader::setPickerDate(TimePoint date)
{
    m_pickerDate = date;
    const QSignalBlocker blocker(m_dateField);
    m_dateField->setDate(localDate(date));
    updateButtons();
}

void DayFilterHeader::updateButtons()
{
    const bool sameDay =
        m_dateFilter && DateFormatting::localDay(*m_dateFilter) == DateFormatting::localDay(m_pickerDate);
    m_showDay->setEnabled(!sameDay);
    m_clear->setVisible(m_dateFilter.has_value());
}

ListEmptyState::ListEmptyState(const char *symbolName, QWidget *parent) : QWidget(parent)
{
    auto *outer = new QVBoxLayout(this);
    outer->addStretch(1);
    auto *symbol = PopoverStyle::symbol(symbolName, SearchStyle::secondary(), this, 34);
    outer->addWidget(symbol, 0, Qt::AlignHCenter);
    outer->setSpacing(8);
    m_title = SearchStyle::label(QString(), TextStyle::headline, this);
    m_title->setObjectName(QStringLiteral("emptyTitle"));
    m_title->setAlignment(Qt::AlignHCenter);
    outer->addWidget(m_title);
    m_subtitle = SearchStyle::label(QString(), TextStyle::caption, this, SearchStyle::secondary());
    m_subtitle->setObjectName(QStringLiteral("emptySubtitle"));
    m_subtitle->setAlignment(Qt::AlignHCenter);
    m_subtitle->setWordWrap(true);
    outer->addWidget(m_subtitle);
    outer->addStretch(1);
}

void ListEmptyState::setTexts(const QString &title, const QString &subtitle)
{
    m_title->setText(title);
    m_subtitle->setText(subtitle);
}

QString ListEmptyState::title() const
{
    return m_title->text();
}

QString ListEmptyState::subtitle() const
{
    return m_subtitle->text();
}

PagedListArea::PagedListArea(QWidget *parent) : QScrollArea(parent)
{
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_content = new QWidget;
    m_layout = new QVBoxLayout(m_content);
    m_layout->setSpacing(8);
    m_layout->setContentsMargins(12, 12, 12, 12);

    m_loadingRow = new QWidget(m_content);
    m_loadingRow->setObjectName(QStringLiteral("loadingRow"));
    auto *loadingLayout = new QHBoxLayout(m_loadingRow);
    loadingLayout->setContentsMargins(0, 8, 0, 8);
    loadingLayout->addStretch(1);
    loadingLayout->addWidget(new BusyIndicator(16, m_loadingRow));
    loadingLayout->addStretch(1);
    m_loadingRow->setVisible(false);
    m_layout->addWidget(m_loadingRow);
    m_layout->addStretch(1);
    setWidget(m_content);

    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { scheduleCheck(); });
    connect(verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { scheduleCheck(); });
}

void PagedListArea::setRows(const std::vector<QWidget *> &rows)
{
    for (QWidget *row : m_rows)
        row->deleteLater();
    for (QWidget *row : m_rows)
        m_layout->removeWidget(row);
    m_rows = rows;
    int at = 0;
    for (QWidget *row : m_rows)
        m_layout->insertWidget(at++, row);
    scheduleCheck();
}

void PagedListArea::setShowsLoadingRow(bool shows)
{
    m_showsLoadingRow = shows;
    m_loadingRow->setVisible(shows);
    if (!shows)
        m_loadingRowWasInView = false;
    scheduleCheck();
}

void PagedListArea::resizeEvent(QResizeEvent *event)
{
    QScrollArea::resizeEvent(event);
    scheduleCheck();
}

void PagedListArea::showEvent(QShowEvent *event)
{
    QScrollArea::showEvent(event);
    scheduleCheck();
}

void PagedListArea::scheduleCheck()
{
    // After the layout has placed the rows, and never inside the caller's update.
    if (m_checkScheduled)
        return;
    m_checkScheduled = true;
    QTimer::singleShot(0, this, [this] {
        m_checkScheduled = false;
        checkLoadingRow();
    });
}

bool PagedListArea::loadingRowInView() const
{
    if (!m_showsLoadingRow || !isVisible())
        return false;
    const QRect row(m_loadingRow->mapTo(viewport(), QPoint(0, 0)), m_loadingRow->size());
    return row.intersects(viewport()->rect());
}

void PagedListArea::checkLoadingRow()
{
    // Judged on the laid-out list, never on rows not yet placed.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    const bool inView = loadingRowInView();
    const bool cameIntoView = inView && !m_loadingRowWasInView;
    m_loadingRowWasInView = inView;
    if (cameIntoView && onLoadMore)
        onLoadMore();
}

DayFilteredList::DayFilteredList(const QString &clearButtonText, const char *emptySymbol,
                                 std::function<void()> onLoadMore,
                                 std::function<void(std::optional<TimePoint>)> setDateFilter, QWidget *parent)
    : QWidget(parent)
{
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    m_header = new DayFilterHeader(clearButtonText, this);
    m_header->onDateFilterChanged = std::move(setDateFilter);
    stack->addWidget(m_header);
    stack->addWidget(PopoverStyle::divider(this));

    m_content = new QStackedWidget(this);
    m_emptyState = new ListEmptyState(emptySymbol, m_content);
    m_list = new PagedListArea(m_content);
    m_list->onLoadMore = std::move(onLoadMore);
    m_content->addWidget(m_emptyState);
    m_content->addWidget(m_list);
    stack->addWidget(m_content, 1);
}

bool DayFilteredList::showsEmptyState() const
{
    return m_content->currentWidget() == m_emptyState;
}

void DayFilteredList::showRows(const std::vector<QWidget *> &rows, bool hasMore, std::optional<TimePoint> dateFilter,
                               const QString &emptyTitle, const QString &emptySubtitle)
{
    m_header->setDateFilter(dateFilter);
    m_emptyState->setTexts(emptyTitle, emptySubtitle);
    m_list->setRows(rows);
    m_list->setShowsLoadingRow(hasMore && !dateFilter);
    m_content->setCurrentWidget(rows.empty() ? static_cast<QWidget *>(m_emptyState) : m_list);
}
