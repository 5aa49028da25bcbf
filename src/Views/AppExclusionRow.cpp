#include "Views/AppExclusionRow.h"

#include "Capture/ExclusionManager.h"
#include "Views/AppExclusionListModel.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>

AppExclusionRow::AppExclusionRow(ExclusionManager &exclusions, QObject *parent)
    : QStyledItemDelegate(parent), m_exclusions(exclusions)
{
}

QRect AppExclusionRow::checkboxRect(const QRect &row, const QWidget *widget)
{
    QStyle *style = widget ? widget->style() : QApplication::style();
    const int width = style->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, widget);
    const int height = style->pixelMetric(QStyle::PM_IndicatorHeight, nullptr, widget);
    return QRect(row.left() + horizontalMargin, row.center().y() - height / 2, width, height);
}

QSize AppExclusionRow::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const
{
    const int text = option.fontMetrics.height();
    return QSize(200, std::max(iconSize, text) + 2 * verticalMargin);
}

void AppExclusionRow::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const QWidget *widget = option.widget;
    QStyle *style = widget ? widget->style() : QApplication::style();
    painter->save();

    QStyleOptionButton box;
    box.rect = checkboxRect(option.rect, widget);
    box.state = QStyle::State_Enabled |
                (index.data(Qt::CheckStateRole).toInt() == Qt::Checked ? QStyle::State_On : QStyle::State_Off);
    style->drawPrimitive(QStyle::PE_IndicatorCheckBox, &box, painter, widget);

    const QRect iconRect(box.rect.right() + 1 + spacing, option.rect.center().y() - iconSize / 2, iconSize, iconSize);
    index.data(Qt::DecorationRole).value<QIcon>().paint(painter, iconRect);

    const QRect textRect(iconRect.right() + 1 + spacing, option.rect.top(),
                         option.rect.right() - horizontalMargin - iconRect.right() - spacing, option.rect.height());
    const QString name = option.fontMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight,
                                                       textRect.width());
    painter->setPen(option.palette.color(QPalette::Text));
    painter->drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, name);
    painter->restore();
}

bool AppExclusionRow::editorEvent(QEvent *event, QAbstractItemModel *, const QStyleOptionViewItem &option,
                                  const QModelIndex &index)
{
    if (event->type() == QEvent::MouseButtonDblClick)
        return true; // the press of a double click was a click already
    if (event->type() != QEvent::MouseButtonRelease)
        return false;
    const auto *mouse = static_cast<QMouseEvent *>(event);
    if (mouse->button() != Qt::LeftButton || !option.rect.contains(mouse->position().toPoint()))
        return false;
    const std::string bundleId = index.data(AppExclusionListModel::bundleIdRole).toString().toStdString();
    if (checkboxRect(option.rect, option.widget).contains(mouse->position().toPoint())) {
        std::set<std::string> excluded = m_exclusions.excludedBundleIds();
        if (index.data(Qt::CheckStateRole).toInt() == Qt::Checked)
            excluded.erase(bundleId);
        else
            excluded.insert(bundleId);
        m_exclusions.setExcludedBundleIds(std::move(excluded));
    } else {
        m_exclusions.toggleExclusion(bundleId);
    }
    return true;
}
