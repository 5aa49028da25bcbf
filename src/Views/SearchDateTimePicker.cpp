#include "Views/SearchDateTimePicker.h"

#include "Platform/Core/CaughtTask.h"
#include "Platform/Core/DateFormatting.h"
#include "Storage/TimelineStore.h"
#include "Views/SymbolImage.h"

#include <QCoreApplication>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QThreadPool>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <memory>

namespace {

using TimePoint = DateTimePickerView::TimePoint;

const QColor purple(175, 82, 222);

bool sameDay(TimePoint a, TimePoint b)
{
    return DateFormatting::localDay(a) == DateFormatting::localDay(b);
}

bool sameMonth(TimePoint a, TimePoint b)
{
    const DateFormatting::LocalDay x = DateFormatting::localDay(a);
    const DateFormatting::LocalDay y = DateFormatting::localDay(b);
    return x.year == y.year && x.month == y.month;
}

// A 6 x 6 purple disc.
QPixmap purpleDot()
{
    QPixmap dot(6, 6);
    dot.fill(Qt::transparent);
    QPainter painter(&dot);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(purple);
    painter.drawEllipse(QRectF(0, 0, 6, 6));
    return dot;
}

void setColour(QWidget *widget, QPalette::ColorRole role, const QColor &colour)
{
    QPalette palette = widget->palette();
    palette.setColor(role, colour);
    widget->setPalette(palette);
}

} // namespace

DateTimePickerView::DateTimePickerView(TimePoint initialDate, std::function<void()> onDismiss,
                                       std::function<void(const FrameRecord &)> onJumpToFrame,
                                       std::function<void(TimePoint)> onJumpToDate, QWidget *parent)
    : DateTimePickerView(initialDate, std::move(onDismiss), std::move(onJumpToFrame), std::move(onJumpToDate),
                         TimelineStore::shared(), Clock::system(), parent)
{
}

DateTimePickerView::DateTimePickerView(TimePoint initialDate, std::function<void()> onDismiss,
                                       std::function<void(const FrameRecord &)> onJumpToFrame,
                                       std::function<void(TimePoint)> onJumpToDate, TimelineStore &store, Clock &clock,
                                       QWidget *parent)
    : QWidget(parent), m_onDismiss(std::move(onDismiss)), m_onJumpToFrame(std::move(onJumpToFrame)),
      m_onJumpToDate(std::move(onJumpToDate)), m_store(store), m_clock(clock), m_selectedDate(initialDate),
      m_displayedMonth(initialDate), m_selectedHour(DateFormatting::hourOfDay(initialDate).value_or(0))
{
    setFixedWidth(370);
    setAutoFillBackground(true);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *title = new QLabel("Jump to Date & Time", this);
    title->setTextFormat(Qt::PlainText);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    title->setAlignment(Qt::AlignCenter);
    title->setContentsMargins(0, 16, 0, 12);
    layout->addWidget(title);

    m_body = new QStackedWidget(this);
    auto *spinnerPage = new QWidget(m_body);
    spinnerPage->setFixedHeight(200);
    auto *spinnerLayout = new QVBoxLayout(spinnerPage);
    auto *spinner = new QProgressBar(spinnerPage);
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setMaximumWidth(120);
    spinnerLayout->addWidget(spinner, 0, Qt::AlignCenter);
    m_body->addWidget(spinnerPage);

    auto *content = new QWidget(m_body);
    auto *columns = new QHBoxLayout(content);
    // The fixed parts are 8 points wider than the picker: the side insets give way.
    columns->setContentsMargins(12, 0, 12, 0);
    columns->setSpacing(16);

    auto *calendarColumn = new QWidget(content);
    calendarColumn->setFixedWidth(240);
    auto *calendarLayout = new QVBoxLayout(calendarColumn);
    calendarLayout->setContentsMargins(0, 0, 0, 0);
    calendarLayout->setSpacing(8);
    auto *monthRow = new QHBoxLayout;
    monthRow->setContentsMargins(8, 0, 8, 0);
    auto *previousMonth = new QToolButton(calendarColumn);
    previousMonth->setObjectName("previousMonthButton");
    previousMonth->setIcon(SymbolImage::tintedIcon("chevron.left", palette().color(QPalette::WindowText)));
    previousMonth->setAutoRaise(true);
    connect(previousMonth, &QToolButton::clicked, this, [this] { changeMonth(-1); });
    m_monthLabel = new QLabel(calendarColumn);
    m_monthLabel->setObjectName("monthLabel");
    m_monthLabel->setTextFormat(Qt::PlainText);
    m_monthLabel->setFont(bold);
    m_monthLabel->setAlignment(Qt::AlignCenter);
    m_nextMonth = new QToolButton(calendarColumn);
    m_nextMonth->setObjectName("nextMonthButton");
    m_nextMonth->setIcon(SymbolImage::tintedIcon("chevron.right", palette().color(QPalette::WindowText)));
    m_nextMonth->setAutoRaise(true);
    connect(m_nextMonth, &QToolButton::clicked, this, [this] { changeMonth(1); });
    monthRow->addWidget(previousMonth);
    monthRow->addWidget(m_monthLabel, 1);
    monthRow->addWidget(m_nextMonth);
    calendarLayout->addLayout(monthRow);

    auto *weekdays = new QHBoxLayout;
    weekdays->setSpacing(0);
    for (const char *name : {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"}) {
        auto *label = new QLabel(name, calendarColumn);
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignCenter);
        QFont small = label->font();
        small.setPointSizeF(std::max(6.0, small.pointSizeF() - 3));
        label->setFont(small);
        setColour(label, QPalette::WindowText, label->palette().color(QPalette::PlaceholderText));
        weekdays->addWidget(label, 1);
    }
    calendarLayout->addLayout(weekdays);
    m_gridHost = new QWidget(calendarColumn);
    m_grid = new QGridLayout(m_gridHost);
    m_grid->setContentsMargins(0, 0, 0, 0);
    m_grid->setHorizontalSpacing(0);
    m_grid->setVerticalSpacing(4);
    calendarLayout->addWidget(m_gridHost);
    calendarLayout->addStretch();
    columns->addWidget(calendarColumn, 0, Qt::AlignTop);

    auto *hourScroll = new QScrollArea(content);
    hourScroll->setObjectName("hourList");
    m_hourScroll = hourScroll;
    hourScroll->setFixedSize(90, 200);
    hourScroll->setFrameShape(QFrame::NoFrame);
    hourScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    hourScroll->setWidgetResizable(true);
    m_hourHost = new QWidget;
    m_hourList = new QVBoxLayout(m_hourHost);
    m_hourList->setContentsMargins(0, 0, 0, 0);
    m_hourList->setSpacing(4);
    hourScroll->setWidget(m_hourHost);
    columns->addWidget(hourScroll, 0, Qt::AlignTop);
    m_body->addWidget(content);
    layout->addWidget(m_body);

    layout->addSpacing(12);
    auto *divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    layout->addWidget(divider);

    m_jumpButton = new QPushButton(this);
    m_jumpButton->setObjectName("jumpButton");
    m_jumpButton->setFlat(true);
    QFont medium = m_jumpButton->font();
    medium.setPointSizeF(11);
    medium.setWeight(QFont::Medium);
    m_jumpButton->setFont(medium);
    m_jumpButton->setStyleSheet("QPushButton { background: rgba(175, 82, 222, 38); border-radius: 8px;"
                                " padding: 8px 16px; }");
    m_jumpButton->setIcon(SymbolImage::tintedIcon("arrow.right.circle.fill", palette().color(QPalette::WindowText)));
    m_jumpButton->setIconSize(QSize(14, 14));
    connect(m_jumpButton, &QPushButton::clicked, this, [this] { applySelection(); });
    auto *jumpRow = new QHBoxLayout;
    jumpRow->setContentsMargins(0, 12, 0, 12);
    jumpRow->addWidget(m_jumpButton, 0, Qt::AlignCenter);
    layout->addLayout(jumpRow);

    rebuild();
}

DateTimePickerView::~DateTimePickerView() = default;

void DateTimePickerView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!m_loadStarted) {
        m_loadStarted = true;
        loadDates();
    }
}

void DateTimePickerView::loadDates()
{
    // The list of days reads the whole frame table: it runs away from the main
    // thread, and the hours of the selected day after it, never at the same time.
    const TimePoint selected = m_selectedDate;
    TimelineStore *store = &m_store;
    QPointer<DateTimePickerView> guard(this);
    QThreadPool::globalInstance()->start([store, selected, guard = std::move(guard)]() mutable {
        // A store that cannot answer leaves the calendar without marks rather
        // than loading for ever, and never ends Lumora.
        std::set<std::string> dates;
        std::set<int> hours;
        runCaught("DateTimePicker", [&] {
            dates = store->getDatesWithFrames();
            hours = store->getHoursWithFrames(selected);
        });
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [guard = std::move(guard), dates = std::move(dates), hours = std::move(hours)]() mutable {
                if (!guard)
                    return; // closed before the answer came
                guard->m_datesWithData = std::move(dates);
                guard->m_hoursWithData = std::move(hours);
                guard->m_isLoadingDates = false;
                guard->rebuild();
                emit guard->datesLoaded();
            },
            Qt::QueuedConnection);
    });
}

std::vector<std::optional<TimePoint>> DateTimePickerView::daysInMonth() const
{
    std::vector<std::optional<TimePoint>> cells;
    const std::optional<DateFormatting::MonthDays> month = DateFormatting::monthDays(m_displayedMonth);
    if (!month)
        return cells;
    cells.assign(std::size_t(month->firstWeekday - 1), std::nullopt);
    cells.insert(cells.end(), month->days.begin(), month->days.end());
    return cells;
}

bool DateTimePickerView::isDayEnabled(TimePoint day) const
{
    return m_datesWithData.count(dayKey(day)) && day <= m_clock.now();
}

DateTimePickerView::DayColor DateTimePickerView::dayColor(TimePoint day, bool hasFrames) const
{
    const TimePoint now = m_clock.now();
    if (sameDay(day, m_selectedDate))
        return DayColor::selected;
    if (day > now || !hasFrames)
        return DayColor::faint;
    if (sameDay(day, now))
        return DayColor::today;
    return DayColor::primary;
}

bool DateTimePickerView::isNextMonthEnabled() const
{
    return !sameMonth(m_displayedMonth, m_clock.now());
}

QString DateTimePickerView::jumpButtonText() const
{
    return QString::fromStdString("Jump to " + DateFormatting::format(m_selectedDate, "MMM d h:mm a"));
}

void DateTimePickerView::changeMonth(int months)
{
    const std::optional<TimePoint> moved = DateFormatting::addingMonths(m_displayedMonth, months);
    if (!moved)
        return;
    m_displayedMonth = *moved;
    rebuild();
}

void DateTimePickerView::selectDay(TimePoint day)
{
    if (const std::optional<TimePoint> moment = DateFormatting::startOfHour(day, m_selectedHour))
        m_selectedDate = *moment;
    m_hoursWithData = m_store.getHoursWithFrames(day);
    if (!m_hoursWithData.count(m_selectedHour) && !m_hoursWithData.empty()) {
        m_selectedHour = *m_hoursWithData.begin();
        if (const std::optional<TimePoint> moment = DateFormatting::startOfHour(day, m_selectedHour))
            m_selectedDate = *moment;
    }
    rebuild();
}

void DateTimePickerView::selectHour(int hour)
{
    m_selectedHour = hour;
    if (const std::optional<TimePoint> moment = DateFormatting::startOfHour(m_selectedDate, hour))
        m_selectedDate = *moment;
    rebuild();
}

void DateTimePickerView::applySelection()
{
    if (const std::optional<FrameRecord> frame = m_store.getFirstFrameForHour(m_selectedDate, m_selectedHour)) {
        if (m_onJumpToFrame)
            m_onJumpToFrame(*frame);
    } else if (m_onJumpToDate) {
        m_onJumpToDate(m_selectedDate);
    }
    if (m_onDismiss)
        m_onDismiss();
}

std::string DateTimePickerView::formatHour(int hour)
{
    return DateFormatting::formatHour(hour, "h a");
}

std::string DateTimePickerView::dayKey(TimePoint day)
{
    const DateFormatting::LocalDay local = DateFormatting::localDay(day);
    char key[16];
    std::snprintf(key, sizeof key, "%04d-%02d-%02d", local.year, local.month, local.day);
    return key;
}

void DateTimePickerView::rebuild()
{
    m_body->setCurrentIndex(m_isLoadingDates ? 0 : 1);
    m_monthLabel->setText(QString::fromStdString(DateFormatting::format(m_displayedMonth, "MMMM yyyy")));
    m_nextMonth->setEnabled(isNextMonthEnabled());
    m_jumpButton->setText(jumpButtonText());
    rebuildGrid();
    rebuildHours();
}

void DateTimePickerView::rebuildGrid()
{
    while (QLayoutItem *item = m_grid->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const std::vector<std::optional<TimePoint>> cells = daysInMonth();
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const int row = int(i / 7);
        const int column = int(i % 7);
        if (!cells[i]) {
            auto *blank = new QWidget(m_gridHost);
            blank->setFixedSize(32, 32);
            m_grid->addWidget(blank, row, column, Qt::AlignCenter);
            continue;
        }
        const TimePoint day = *cells[i];
        const bool hasFrames = m_datesWithData.count(dayKey(day)) > 0;
        auto *button = new QPushButton(QString::number(DateFormatting::localDay(day).day), m_gridHost);
        button->setObjectName(QString("day-%1").arg(DateFormatting::localDay(day).day));
        button->setFixedSize(32, 32);
        button->setFlat(true);
        button->setEnabled(isDayEnabled(day));
        QString text;
        switch (dayColor(day, hasFrames)) {
        case DayColor::selected: text = "white"; break;
        case DayColor::faint: text = "rgba(128, 128, 128, 77)"; break;
        case DayColor::today: text = "rgb(175, 82, 222)"; break;
        case DayColor::primary: text = "palette(window-text)"; break;
        }
        const QString background = sameDay(day, m_selectedDate) ? "rgb(175, 82, 222)"
                                   : hasFrames                    ? "rgba(175, 82, 222, 38)"
                                                                  : "transparent";
        button->setStyleSheet(QString("QPushButton { color: %1; background: %2; border-radius: 16px; border: none; }")
                                  .arg(text, background));
        // Queued: the handler rebuilds the grid, which deletes the clicked button.
        connect(button, &QPushButton::clicked, this, [this, day] { selectDay(day); }, Qt::QueuedConnection);
        m_grid->addWidget(button, row, column, Qt::AlignCenter);
    }
}

void DateTimePickerView::rebuildHours()
{
    while (QLayoutItem *item = m_hourList->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (int hour = 0; hour < 24; ++hour) {
        const bool hasFrames = m_hoursWithData.count(hour) > 0;
        auto *button = new QPushButton(QString::fromStdString(formatHour(hour)), m_hourHost);
        button->setObjectName(QString("hour-%1").arg(hour));
        if (hasFrames) {
            // The purple dot after the label.
            button->setLayoutDirection(Qt::RightToLeft);
            button->setIcon(QIcon(purpleDot()));
            button->setIconSize(QSize(6, 6));
        }
        button->setFlat(true);
        button->setEnabled(hasFrames);
        button->setStyleSheet(QString("QPushButton { padding: 6px 0; border-radius: 6px; border: none; color: %1;"
                                      " background: %2; }")
                                  .arg(hasFrames ? "palette(window-text)" : "rgba(128, 128, 128, 102)",
                                       hour == m_selectedHour ? "rgba(128, 128, 128, 77)" : "transparent"));
        connect(button, &QPushButton::clicked, this, [this, hour] { selectHour(hour); }, Qt::QueuedConnection);
        m_hourList->addWidget(button);
    }
    // The list shows the chosen hour, so the hours that hold frames around it
    // are in view rather than the small hours of the morning. Once laid out.
    QTimer::singleShot(0, this, [this] {
        QWidget *selected = m_hourHost->findChild<QWidget *>(QString("hour-%1").arg(m_selectedHour));
        if (!selected || !m_hourScroll->isVisible())
            return;
        m_hourScroll->widget()->resize(m_hourScroll->viewport()->width(), m_hourHost->sizeHint().height());
        m_hourList->activate();
        m_hourScroll->ensureWidgetVisible(selected, 0, 40);
    });
}
