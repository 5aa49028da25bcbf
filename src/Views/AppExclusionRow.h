#pragma once

#include <QStyledItemDelegate>

class ExclusionManager;

// One row of the application list, drawn only while it is in view: a checkbox
// without a label, the application's icon at 24 x 24 and its name on one line.
// A click on the checkbox sets the exclusion to the box's new state; a click
// anywhere else on the row toggles it.
class AppExclusionRow : public QStyledItemDelegate
{
public:
    static constexpr int iconSize = 24;
    static constexpr int horizontalMargin = 12;
    static constexpr int verticalMargin = 8;
    static constexpr int spacing = 12;

    explicit AppExclusionRow(ExclusionManager &exclusions, QObject *parent = nullptr);

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                     const QModelIndex &index) override;

    // Where the row's checkbox lies within `row`.
    static QRect checkboxRect(const QRect &row, const QWidget *widget);

private:
    ExclusionManager &m_exclusions;
};
