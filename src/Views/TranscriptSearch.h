#pragma once

#include "Platform/Core/FoldedText.h"
#include "Storage/Records.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The search in a recording's transcript: which rows hold the query (ignoring
// case and diacritics), the current match among them, and the spans to mark in
// each row. The rows' folded texts are made once when the rows are set, so that
// a keystroke only folds the query and scans the rows.
class TranscriptSearch
{
public:
    // Replaces the rows (keeping the query) and recomputes the matches.
    void setRows(const std::vector<TranscriptRecord> &rows);
    // Sets the query as typed and recomputes the matches; the current match
    // becomes the first.
    void setQuery(const QString &query);

    const QString &query() const { return m_query; }
    // Whether the query, without blanks and tabs at its ends, holds anything.
    bool isActive() const { return !trimmedQuery().isEmpty(); }

    const std::vector<std::int64_t> &matchIds() const { return m_matchIds; }
    int currentMatchIndex() const { return m_currentMatchIndex; }
    std::optional<std::int64_t> currentMatchId() const;
    // "No matches", else "2 of 7".
    QString matchCountLabel() const;

    // Moves the current match by `step` with wrap-around; false (nothing moved)
    // without matches. True also when the index stays (one match).
    bool stepMatch(int step);

    // The spans of row `row` (its index in the rows) to mark, in UTF-16 units.
    std::vector<FoldedText::Range> highlights(std::size_t row) const;

    // The query without blanks and tabs at its ends.
    QString trimmedQuery() const;

private:
    void recompute();

    std::vector<std::int64_t> m_rowIds;
    std::vector<FoldedText> m_folded;
    QString m_query;
    std::u16string m_foldedQuery;
    std::vector<std::int64_t> m_matchIds;
    int m_currentMatchIndex = 0;
};
