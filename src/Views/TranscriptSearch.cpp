#include "Views/TranscriptSearch.h"

namespace {

std::u16string_view utf16(const QString &text)
{
    return {reinterpret_cast<const char16_t *>(text.utf16()), static_cast<std::size_t>(text.size())};
}

} // namespace

void TranscriptSearch::setRows(const std::vector<TranscriptRecord> &rows)
{
    m_rowIds.clear();
    m_folded.clear();
    m_rowIds.reserve(rows.size());
    m_folded.reserve(rows.size());
    for (const TranscriptRecord &row : rows) {
        m_rowIds.push_back(row.id);
        m_folded.emplace_back(utf16(QString::fromStdString(row.text)));
    }
    recompute();
}

void TranscriptSearch::setQuery(const QString &query)
{
    m_query = query;
    recompute();
}

QString TranscriptSearch::trimmedQuery() const
{
    qsizetype first = 0;
    qsizetype last = m_query.size();
    const auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
    while (first < last && blank(m_query[first]))
        ++first;
    while (last > first && blank(m_query[last - 1]))
        --last;
    return m_query.mid(first, last - first);
}

void TranscriptSearch::recompute()
{
    m_matchIds.clear();
    m_currentMatchIndex = 0;
    const QString trimmed = trimmedQuery();
    m_foldedQuery = FoldedText::fold(utf16(trimmed));
    if (m_foldedQuery.empty())
        return;
    for (std::size_t i = 0; i < m_folded.size(); ++i)
        if (m_folded[i].contains(m_foldedQuery))
            m_matchIds.push_back(m_rowIds[i]);
}

std::optional<std::int64_t> TranscriptSearch::currentMatchId() const
{
    if (m_currentMatchIndex < 0 || m_currentMatchIndex >= static_cast<int>(m_matchIds.size()))
        return std::nullopt;
    return m_matchIds[static_cast<std::size_t>(m_currentMatchIndex)];
}

QString TranscriptSearch::matchCountLabel() const
{
    if (m_matchIds.empty())
        return QStringLiteral("No matches");
    return QStringLiteral("%1 of %2").arg(m_currentMatchIndex + 1).arg(m_matchIds.size());
}

bool TranscriptSearch::stepMatch(int step)
{
    if (m_matchIds.empty())
        return false;
    const int count = static_cast<int>(m_matchIds.size());
    m_currentMatchIndex = ((m_currentMatchIndex + step) % count + count) % count;
    return true;
}

std::vector<FoldedText::Range> TranscriptSearch::highlights(std::size_t row) const
{
    if (row >= m_folded.size() || m_foldedQuery.empty())
        return {};
    return m_folded[row].matches(m_foldedQuery);
}
