#include "Views/SearchStarredList.h"

#include "Views/PopoverStyle.h"
#include "Views/SearchListParts.h"
#include "Views/SearchStyle.h"
#include "Views/SymbolImage.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <memory>

using SearchStyle::TextStyle;

StarredRow::StarredRow(const StarredMomentRecord &moment, std::function<void()> onDelete, QWidget *parent)
    : RoundedBox(parent, 8), m_moment(moment), m_onDelete(std::move(onDelete))
{
    const ListRowParts parts = buildListRow(this, "star.fill", PopoverStyle::yellow());
    QVBoxLayout *lines = parts.lines;
    QLabel *time = SearchStyle::label(QString::fromStdString(formatDate(moment.timestamp)), TextStyle::subheadline,
                                      this, QColor(), QFont::Medium);
    time->setObjectName(QStringLiteral("time"));
    lines->addWidget(time);
    if (moment.appName) {
        QLabel *app = SearchStyle::label(QString::fromStdString(*moment.appName), TextStyle::caption, this,
                                         SearchStyle::secondary());
        app->setObjectName(QStringLiteral("appName"));
        lines->addWidget(app);
    }
    if (moment.windowTitle && !moment.windowTitle->empty()) {
        QLabel *title = SearchStyle::label(QString(), TextStyle::caption2, this, SearchStyle::secondary());
        title->setObjectName(QStringLiteral("windowTitle"));
        // One line, shortened in the middle; the full title stays as the tooltip.
        const QString full = QString::fromStdString(*moment.windowTitle);
        title->setText(QFontMetrics(title->font()).elidedText(full, Qt::ElideMiddle, 360));
        title->setToolTip(full.toHtmlEscaped());
        lines->addWidget(title);
    }
    lines->addStretch(1);

    m_deleteButton = new QToolButton(this);
    m_deleteButton->setObjectName(QStringLiteral("deleteButton"));
    m_deleteButton->setAutoRaise(true);
    m_deleteButton->setIcon(SymbolImage::tintedIcon("trash", SearchStyle::secondary()));
    m_deleteButton->setToolTip(QStringLiteral("Remove this starred moment"));
    m_deleteButton->setVisible(false);
    connect(m_deleteButton, &QToolButton::clicked, this, [this] {
        if (m_onDelete)
            m_onDelete();
    });
    parts.columns->addWidget(m_deleteButton, 0, Qt::AlignTop);
}

std::string StarredRow::formatDate(const std::string &timestamp)
{
    return formatListDate(timestamp);
}

void StarredRow::setHovering(bool hovering)
{
    m_hovering = hovering;
    m_deleteButton->setVisible(hovering);
}

void StarredRow::enterEvent(QEnterEvent *event)
{
    setHovering(true);
    RoundedBox::enterEvent(event);
}

void StarredRow::leaveEvent(QEvent *event)
{
    setHovering(false);
    RoundedBox::leaveEvent(event);
}

void StarredRow::mousePressEvent(QMouseEvent *event)
{
    event->accept();
}

void StarredRow::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit clicked();
}

StarredListView::StarredListView(std::function<void(const StarredMomentRecord &)> onSelectMoment,
                                 std::function<void(const StarredMomentRecord &)> onDeleteMoment,
                                 std::function<void()> onLoadMore,
                                 std::function<void(std::optional<TimePoint>)> setDateFilter, QWidget *parent)
    : DayFilteredList(QStringLiteral("All Starred"), "star", std::move(onLoadMore), std::move(setDateFilter), parent),
      m_onSelectMoment(std::move(onSelectMoment)), m_onDeleteMoment(std::move(onDeleteMoment))
{
    setContent({}, false, std::nullopt);
}

void StarredListView::setContent(const std::vector<StarredMomentRecord> &moments, bool hasMore,
                                 std::optional<TimePoint> dateFilter)
{
    std::vector<QWidget *> rows;
    for (const StarredMomentRecord &moment : moments) {
        auto *row = new StarredRow(moment, [this, moment] {
            if (m_onDeleteMoment)
                m_onDeleteMoment(moment);
        });
        QObject::connect(row, &StarredRow::clicked, this, [this, row] {
            if (m_onSelectMoment)
                m_onSelectMoment(row->moment());
        });
        rows.push_back(row);
    }
    if (dateFilter)
        showRows(rows, hasMore, dateFilter, QStringLiteral("Nothing starred on this day"),
                 QStringLiteral("Pick another date or show all starred"));
    else
        showRows(rows, hasMore, dateFilter, QStringLiteral("No starred moments yet"),
                 QStringLiteral("Use \u201CStar this Moment\u201D from the menu bar (Ctrl+Alt+S)"));
}
