#include "Views/TranscriptListModel.h"

TranscriptListModel::TranscriptListModel(const TranscriptSearch &search, QObject *parent)
    : QAbstractListModel(parent), m_search(search)
{
}

void TranscriptListModel::setRows(std::vector<TranscriptRecord> rows)
{
    beginResetModel();
    m_rows = std::move(rows);
    m_active.assign(m_rows.size(), false);
    endResetModel();
    setCurrentTime(m_currentTime);
}

void TranscriptListModel::setCurrentTime(double seconds)
{
    m_currentTime = seconds;
    for (std::size_t i = 0; i < m_rows.size(); ++i) {
        const bool active = seconds >= m_rows[i].startOffset && seconds < m_rows[i].endOffset;
        if (active == m_active[i])
            continue;
        m_active[i] = active;
        const QModelIndex changed = index(static_cast<int>(i));
        emit dataChanged(changed, changed);
    }
}

std::optional<int> TranscriptListModel::firstActiveRow() const
{
    for (std::size_t i = 0; i < m_active.size(); ++i)
        if (m_active[i])
            return static_cast<int>(i);
    return std::nullopt;
}

bool TranscriptListModel::isCurrentMatch(int index) const
{
    const std::optional<std::int64_t> current = m_search.currentMatchId();
    return current && *current == m_rows[static_cast<std::size_t>(index)].id;
}

void TranscriptListModel::searchChanged()
{
    if (!m_rows.empty())
        emit dataChanged(index(0), index(static_cast<int>(m_rows.size()) - 1));
}

std::optional<int> TranscriptListModel::indexOf(std::int64_t id) const
{
    for (std::size_t i = 0; i < m_rows.size(); ++i)
        if (m_rows[i].id == id)
            return static_cast<int>(i);
    return std::nullopt;
}

int TranscriptListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

QVariant TranscriptListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const TranscriptRecord &record = row(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return QString::fromStdString(record.text);
    case Qt::ToolTipRole:
        return QString::fromStdString(record.speaker);
    default:
        return {};
    }
}
