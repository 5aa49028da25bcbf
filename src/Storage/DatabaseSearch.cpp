// Full-text search over recognised screen text and meeting transcripts.
#include "Storage/Database.h"

#include "Storage/Statement.h"

namespace {

// The length of the UTF-8 sequence at `at` when it encodes a blank of the
// whitespace set (the horizontal tab and the Unicode space separators), else 0.
std::size_t blankLength(std::string_view text, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return at + i < text.size() ? std::uint8_t(text[at + i]) : 0; };
    const std::uint8_t first = byte(0);
    if (first == ' ' || first == '\t')
        return 1;
    if (first == 0xC2 && byte(1) == 0xA0) // U+00A0
        return 2;
    if (first == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) // U+1680
        return 3;
    if (first == 0xE2 && byte(1) == 0x80 && ((byte(2) >= 0x80 && byte(2) <= 0x8A) || byte(2) == 0xAF)) // U+2000-200A, U+202F
        return 3;
    if (first == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) // U+205F
        return 3;
    if (first == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) // U+3000
        return 3;
    return 0;
}

} // namespace

std::string Database::escapeFTS5Query(std::string_view query)
{
    std::string expression;
    std::string word;
    const auto finishWord = [&] {
        if (word.empty())
            return;
        if (!expression.empty())
            expression += ' ';
        expression += '"';
        for (const char c : word) {
            if (c == '"')
                expression += '"';
            expression += c;
        }
        expression += '"';
        word.clear();
    };
    for (std::size_t i = 0; i < query.size();) {
        if (const std::size_t blank = blankLength(query, i)) {
            finishWord();
            i += blank;
            continue;
        }
        word += query[i++];
    }
    finishWord();
    return expression;
}

const char *const Database::frameSnippetStatement =
    "SELECT snippet(ocrFts, 0, '<mark>', '</mark>', '...', 32) FROM ocrFts WHERE ocrFts MATCH ? AND rowid = ?";

std::string Database::frameSearchStatement(bool sortByRecent, std::size_t appCount)
{
    std::string sql = "SELECT f.id, f.createdAt, f.imagePath, f.width, f.height, "
                      "s.windowTitle, a.name as appName, a.bundleId, "
                      "f.chunkId, f.frameIndex "
                      "FROM ocrFts "
                      "JOIN ocrContent oc ON oc.frameId = ocrFts.rowid "
                      "JOIN frame f ON f.id = oc.frameId "
                      "LEFT JOIN segment s ON s.id = f.segmentId "
                      "LEFT JOIN app a ON a.id = s.appId "
                      "WHERE ocrFts MATCH ? ";
    if (appCount > 0) {
        sql += "AND a.name IN (";
        for (std::size_t i = 0; i < appCount; ++i)
            sql += i == 0 ? "?" : ", ?";
        sql += ") ";
    }
    sql += sortByRecent ? "ORDER BY f.createdAt DESC " : "ORDER BY bm25(ocrFts), f.createdAt DESC ";
    sql += "LIMIT ?";
    return sql;
}

std::vector<SearchResult> Database::searchFrames(const std::string &query, bool sortByRecent, int limit,
                                                 const std::set<std::string> &includedApps)
{
    const std::string expression = escapeFTS5Query(query);
    if (expression.empty())
        return {};
    Statement search(*this, frameSearchStatement(sortByRecent, includedApps.size()));
    if (!search)
        return {};
    int parameter = 1;
    search.bind(parameter++, expression);
    for (const std::string &app : includedApps) // a std::set is in ascending order
        search.bind(parameter++, app);
    search.bind(parameter, limit);

    std::vector<SearchResult> results;
    while (search.next()) {
        SearchResult hit;
        hit.frameId = search.columnInt64(0);
        hit.createdAt = search.columnText(1);
        hit.imagePath = search.columnText(2);
        hit.width = search.columnInt(3);
        hit.height = search.columnInt(4);
        hit.windowTitle = search.optionalText(5);
        hit.appName = search.optionalText(6);
        hit.bundleId = search.optionalText(7);
        hit.chunkId = search.optionalInt64(8);
        hit.frameIndex = search.optionalInt(9);
        results.push_back(std::move(hit));
    }

    // Snippets only for the hits that made the cut: building one costs far more
    // than ranking a match, and a common word matches most frames.
    Statement snippet(*this, frameSnippetStatement);
    if (!snippet)
        return results;
    for (SearchResult &hit : results) {
        snippet.reset();
        snippet.bind(1, expression).bind(2, hit.frameId);
        if (snippet.next())
            hit.snippet = snippet.optionalText(0);
    }
    return results;
}

std::vector<TranscriptSearchResult> Database::searchTranscripts(const std::string &query, int limit)
{
    const std::string expression = escapeFTS5Query(query);
    if (expression.empty())
        return {};
    Statement search(*this, "SELECT t.id, t.audioSegmentId, t.startOffset, t.endOffset, t.text, t.confidence, "
                            "a.startTime, a.audioPath, a.duration, a.source, "
                            "snippet(transcriptFts, 0, '<mark>', '</mark>', '...', 32) as snippet "
                            "FROM transcriptFts "
                            "JOIN transcript t ON t.id = transcriptFts.rowid "
                            "JOIN audioSegment a ON a.id = t.audioSegmentId "
                            "WHERE transcriptFts MATCH ? "
                            "ORDER BY a.startTime DESC "
                            "LIMIT ?");
    if (!search)
        return {};
    search.bind(1, expression).bind(2, limit);

    std::vector<TranscriptSearchResult> results;
    while (search.next()) {
        TranscriptSearchResult hit;
        hit.transcriptId = search.columnInt64(0);
        hit.audioSegmentId = search.columnInt64(1);
        hit.startOffset = search.columnDouble(2);
        hit.endOffset = search.columnDouble(3);
        hit.text = search.columnText(4);
        hit.confidence = search.optionalDouble(5);
        hit.segmentStartTime = search.columnText(6);
        hit.audioPath = search.columnText(7);
        hit.segmentDuration = search.optionalDouble(8);
        hit.source = search.columnText(9);
        hit.snippet = search.optionalText(10);
        results.push_back(std::move(hit));
    }
    return results;
}
