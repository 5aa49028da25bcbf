#pragma once

#include "Views/TranscriptSearch.h"

#include <QAbstractListModel>

#include <cstdint>
#include <optional>
#include <vector>

// The rows of the review window's transcript list with what each row shows
// beyond its record: whether the playback position lies in it (active), whether
// it is the current search match, and the spans the search marks.
class TranscriptListModel : public QAbstractListModel
{
    Q_OBJECT
public:
    explicit TranscriptListModel(const TranscriptSearch &search, QObject *parent = nullptr);

    void setRows(std::vector<TranscriptRecord> rows);
    const std::vector<TranscriptRecord> &rows() const { return m_rows; }
    const TranscriptRecord &row(int index) const { return m_rows[static_cast<std::size_t>(index)]; }

    // Marks the rows whose span [start, end) holds `seconds`; repaints those that changed.
    void setCurrentTime(double seconds);
    bool isActive(int index) const { return m_active[static_cast<std::size_t>(index)]; }
    // The first row in list order whose span holds the position.
    std::optional<int> firstActiveRow() const;

    bool isCurrentMatch(int index) const;
    std::vector<FoldedText::Range> highlights(int index) const { return m_search.highlights(static_cast<std::size_t>(index)); }
    // The search changed: repaints every row.
    void searchChanged();

    // The index of the row with this id.
    std::optional<int> indexOf(std::int64_t id) const;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;

private:
    const TranscriptSearch &m_search;
    std::vector<TranscriptRecord> m_rows;
    std::vector<bool> m_active;
    double m_currentTime = 0;
};
