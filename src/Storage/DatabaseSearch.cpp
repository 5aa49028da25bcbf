// Full-text search over recognised screen text and meeting transcripts.
#include "Storage/Database.h"

#include "Storage/Statement.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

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

std::string Database::transcriptExcerpt(std::string_view text, std::string_view query, int tokens)
{
    // Words as the full-text index splits them, near enough: runs of letters,
    // digits and non-ASCII characters, compared without regard to ASCII case.
    const auto isWordByte = [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x80 || (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
    };
    const auto lower = [](std::string_view word) {
        std::string folded(word);
        for (char &c : folded)
            if (c >= 'A' && c <= 'Z')
                c = char(c - 'A' + 'a');
        return folded;
    };
    // Calls `visit(start, end)` for each word from `from` on while it answers true.
    const auto eachWord = [&](std::string_view in, std::size_t from, const auto &visit) {
        for (std::size_t at = from; at < in.size();) {
            while (at < in.size() && !isWordByte(in[at]))
                ++at;
            const std::size_t start = at;
            while (at < in.size() && isWordByte(in[at]))
                ++at;
            if (start < at && !visit(start, at))
                return;
        }
    };
    std::vector<std::string> wanted;
    eachWord(query, 0, [&](std::size_t start, std::size_t end) {
        wanted.push_back(lower(query.substr(start, end - start)));
        return true;
    });
    const auto matches = [&](std::size_t start, std::size_t end) {
        const std::string word = lower(text.substr(start, end - start));
        return std::find(wanted.begin(), wanted.end(), word) != wanted.end();
    };

    // The first match, with the starts of the few words before it.
    std::vector<std::size_t> before;
    std::optional<std::size_t> firstWord;
    std::optional<std::size_t> match;
    eachWord(text, 0, [&](std::size_t start, std::size_t end) {
        if (!firstWord)
            firstWord = start;
        if (matches(start, end)) {
            match = start;
            return false;
        }
        before.push_back(start);
        if (before.size() > std::size_t(std::max(tokens / 4, 0)))
            before.erase(before.begin());
        return true;
    });
    if (!firstWord)
        return {};
    const std::size_t begin = match ? (before.empty() ? *match : before.front()) : *firstWord;

    std::string excerpt = begin > *firstWord ? "..." : "";
    std::size_t copied = begin;
    int words = 0;
    bool more = false;
    eachWord(text, begin, [&](std::size_t start, std::size_t end) {
        if (words == tokens) {
            more = true;
            return false;
        }
        ++words;
        excerpt += text.substr(copied, start - copied);
        if (matches(start, end))
            excerpt += "<mark>" + std::string(text.substr(start, end - start)) + "</mark>";
        else
            excerpt += text.substr(start, end - start);
        copied = end;
        return true;
    });
    if (more)
        excerpt += "...";
    else
        excerpt += text.substr(copied);
    return excerpt;
}

const char *const Database::frameSnippetStatement =
    "SELECT snippet(ocrFts, 0, '<mark>', '</mark>', '...', 32) FROM ocrFts WHERE ocrFts MATCH ? AND rowid = ?";

namespace {

const char *const hitColumns = "SELECT f.id, f.createdAt, f.imagePath, f.width, f.height, "
                               "s.windowTitle, a.name as appName, a.bundleId, "
                               "f.chunkId, f.frameIndex ";
const char *const hitJoins = "LEFT JOIN segment s ON s.id = f.segmentId "
                             "LEFT JOIN app a ON a.id = s.appId ";

std::string appFilter(std::size_t appCount)
{
    if (appCount == 0)
        return {};
    std::string sql = "AND a.name IN (";
    for (std::size_t i = 0; i < appCount; ++i)
        sql += i == 0 ? "?" : ", ?";
    return sql + ") ";
}

SearchResult hitFrom(const Statement &row)
{
    SearchResult hit;
    hit.frameId = row.columnInt64(0);
    hit.createdAt = row.columnText(1);
    hit.imagePath = row.columnText(2);
    hit.width = row.columnInt(3);
    hit.height = row.columnInt(4);
    hit.windowTitle = row.optionalText(5);
    hit.appName = row.optionalText(6);
    hit.bundleId = row.optionalText(7);
    hit.chunkId = row.optionalInt64(8);
    hit.frameIndex = row.optionalInt(9);
    return hit;
}

// Snippets only for the hits that made the cut: building one costs far more
// than ranking a match, and a common word matches most frames.
void addSnippets(sqlite3 *connection, std::recursive_mutex &lock, const std::string &expression,
                 std::vector<SearchResult> &results)
{
    Statement snippet(connection, lock, Database::frameSnippetStatement);
    if (!snippet)
        return;
    for (SearchResult &hit : results) {
        snippet.reset();
        snippet.bind(1, expression).bind(2, hit.frameId);
        if (snippet.next())
            hit.snippet = snippet.optionalText(0);
    }
}

// The frames of ranked matches, best score first and newest first among equals.
std::vector<SearchResult> rankedFrames(sqlite3 *connection, std::recursive_mutex &lock,
                                       const std::vector<std::pair<std::int64_t, double>> &ranked)
{
    std::unordered_map<std::int64_t, double> scores;
    std::string ids;
    for (const auto &[id, score] : ranked) {
        scores.emplace(id, score);
        ids += (ids.empty() ? "" : ", ") + std::to_string(id);
    }
    Statement frames(connection, lock, std::string(hitColumns) + "FROM frame f " + hitJoins + "WHERE f.id IN (" + ids + ")");
    std::vector<SearchResult> results;
    while (frames.next())
        results.push_back(hitFrom(frames));
    std::sort(results.begin(), results.end(), [&scores](const SearchResult &a, const SearchResult &b) {
        const double scoreA = scores.at(a.frameId), scoreB = scores.at(b.frameId);
        if (scoreA != scoreB)
            return scoreA < scoreB;
        return a.createdAt > b.createdAt;
    });
    return results;
}

} // namespace

std::string Database::frameSearchStatement(bool sortByRecent, std::size_t appCount)
{
    std::string sql = std::string(hitColumns) + "FROM ocrFts JOIN frame f ON f.id = ocrFts.rowid " + hitJoins +
                      "WHERE ocrFts MATCH ? " + appFilter(appCount);
    sql += sortByRecent ? "ORDER BY f.createdAt DESC " : "ORDER BY bm25(ocrFts), f.createdAt DESC ";
    return sql + "LIMIT ?";
}

std::vector<SearchResult> Database::searchFrames(const std::string &query, bool sortByRecent, int limit,
                                                 const std::set<std::string> &includedApps)
{
    // The connection is read under its lock, which the search then keeps.
    std::lock_guard hold(m_connectionLock);
    return searchFrames(m_db, m_connectionLock, query, sortByRecent, limit, includedApps);
}

std::vector<SearchResult> Database::searchFrames(sqlite3 *connection, std::recursive_mutex &lock,
                                                 const std::string &query, bool sortByRecent, int limit,
                                                 const std::set<std::string> &includedApps)
{
    const std::string expression = escapeFTS5Query(query);
    if (expression.empty() || !connection)
        return {};

    // The plan depends on how many frames match, and the rankings of its steps
    // must see the same store: no other statement runs in between.
    std::lock_guard hold(lock);
    std::int64_t matches = 0;
    {
        Statement count(connection, lock, "SELECT count(*) FROM ocrFts WHERE ocrFts MATCH ?");
        count.bind(1, expression);
        if (!count || !count.next())
            return {};
        matches = count.columnInt64(0);
    }
    if (matches == 0)
        return {};

    std::string sql;
    std::optional<double> scoreLimit;
    if (sortByRecent) {
        std::int64_t frames = 0;
        {
            Statement newest(connection, lock, "SELECT max(id) FROM frame");
            if (newest && newest.next())
                frames = newest.columnInt64(0);
        }
        // A word in many frames is found fastest by walking the frames from the
        // newest, a rare one by looking up each of its few frames.
        if (matches * matches > std::int64_t(limit) * frames)
            sql = std::string(hitColumns) + "FROM frame f INDEXED BY idx_frame_createdAt " + hitJoins +
                  "WHERE f.id IN (SELECT rowid FROM ocrFts WHERE ocrFts MATCH ?) " + appFilter(includedApps.size()) +
                  "ORDER BY f.createdAt DESC LIMIT ?";
        else
            sql = frameSearchStatement(true, includedApps.size());
    } else {
        sql = frameSearchStatement(false, includedApps.size());
        // Ranking every match is cheap inside the index; fetching every matching
        // frame is not. Only the frames that can make the cut are joined.
        if (includedApps.empty() && matches > limit) {
            // Twice the places are ranked, so that frames scoring the same as the
            // last place are in hand too and the newest of them can win it.
            const std::size_t wanted = std::size_t(limit);
            std::vector<std::pair<std::int64_t, double>> best;
            {
                Statement ranked(connection, lock,
                                 "SELECT rowid, bm25(ocrFts) AS score FROM ocrFts WHERE ocrFts MATCH ? "
                                 "ORDER BY score LIMIT ?");
                ranked.bind(1, expression).bind(2, limit * 2 + 1);
                while (ranked.next())
                    best.emplace_back(ranked.columnInt64(0), ranked.columnDouble(1));
            }
            if (best.size() >= wanted) {
                const double lastPlace = best[wanted - 1].second;
                std::size_t candidates = wanted;
                while (candidates < best.size() && best[candidates].second <= lastPlace)
                    ++candidates;
                if (candidates < best.size() || best.size() < wanted * 2 + 1) {
                    best.resize(candidates);
                    std::vector<SearchResult> results = rankedFrames(connection, lock, best);
                    if (results.size() > wanted)
                        results.resize(wanted);
                    addSnippets(connection, lock, expression, results);
                    return results;
                }
                // Equal scores run past everything ranked: every frame scoring at
                // most as well as the last place is joined and ordered in the store.
                scoreLimit = lastPlace;
                sql = std::string(hitColumns) + "FROM ocrFts JOIN frame f ON f.id = ocrFts.rowid " + hitJoins +
                      "WHERE ocrFts MATCH ? AND bm25(ocrFts) <= ? ORDER BY bm25(ocrFts), f.createdAt DESC LIMIT ?";
            }
        }
    }

    Statement search(connection, lock, sql);
    if (!search)
        return {};
    int parameter = 1;
    search.bind(parameter++, expression);
    if (scoreLimit)
        search.bind(parameter++, *scoreLimit);
    for (const std::string &app : includedApps) // a std::set is in ascending order
        search.bind(parameter++, app);
    search.bind(parameter, limit);

    std::vector<SearchResult> results;
    while (search.next())
        results.push_back(hitFrom(search));
    addSnippets(connection, lock, expression, results);
    return results;
}

std::vector<TranscriptSearchResult> Database::searchTranscripts(const std::string &query, int limit)
{
    const std::string expression = escapeFTS5Query(query);
    if (expression.empty())
        return {};
    // FTS5's snippet() (and highlight()) weigh every match of a row against
    // every other, so their work grows with the square of a row's matches: a
    // long row gets its excerpt from transcriptExcerpt instead, in one pass.
    Statement search(*this, "SELECT t.id, t.audioSegmentId, t.startOffset, t.endOffset, t.text, t.confidence, "
                            "a.startTime, a.audioPath, a.duration, a.source, "
                            "CASE WHEN length(t.text) <= " + std::to_string(snippetRowCharacters) + " "
                            "THEN snippet(transcriptFts, 0, '<mark>', '</mark>', '...', 32) END as snippet "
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
        hit.audioPath = recordingPathInRoot(search.columnText(7));
        hit.segmentDuration = search.optionalDouble(8);
        hit.source = search.columnText(9);
        hit.snippet = search.isNull(10) ? transcriptExcerpt(hit.text, query, 32) : search.optionalText(10);
        results.push_back(std::move(hit));
    }
    return results;
}
