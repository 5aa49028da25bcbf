#pragma once

#include <QAbstractItemDelegate>
#include <QAbstractListModel>
#include <QListView>

#include <cstdint>
#include <optional>
#include <vector>

// The rows of a workspace list: records with an `id`, in order, one of them
// highlighted by its id. Subclasses say what each row shows (data()) and how
// new rows are taken in.
template<typename Record>
class WorkspaceRowsModel : public QAbstractListModel
{
public:
    using QAbstractListModel::QAbstractListModel;

    const Record &record(int row) const { return m_records[std::size_t(row)]; }

    int rowCount(const QModelIndex &parent) const override { return parent.isValid() ? 0 : int(m_records.size()); }

protected:
    // The record at `index`; nothing for an index that is not a row.
    const Record *recordAt(const QModelIndex &index) const
    {
        if (!index.isValid() || index.row() >= int(m_records.size()))
            return nullptr;
        return &m_records[std::size_t(index.row())];
    }
    bool isSelected(const Record &record) const { return m_selectedId == record.id; }

    std::vector<Record> m_records;
    std::optional<std::int64_t> m_selectedId;
};

// Makes `list` a workspace list of `rows` drawn by `delegate` (both owned by
// the list): no frame and no selection of its own (the rows draw the
// highlight), scrolled by pixels, no horizontal bar, on the panel's
// background. A click on a row calls `clicked` with a copy of its record, since
// the receiver may change the selection, which sets new rows.
template<typename Record, typename Clicked>
void setUpWorkspaceList(QListView &list, WorkspaceRowsModel<Record> *rows, QAbstractItemDelegate *delegate,
                        Clicked clicked)
{
    list.setModel(rows);
    list.setItemDelegate(delegate);
    list.setFrameShape(QFrame::NoFrame);
    list.setSelectionMode(QAbstractItemView::NoSelection);
    list.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list.viewport()->setAutoFillBackground(false);
    QObject::connect(&list, &QListView::clicked, &list, [rows, clicked](const QModelIndex &index) {
        if (!index.isValid())
            return;
        const Record record = rows->record(index.row());
        clicked(record);
    });
}
