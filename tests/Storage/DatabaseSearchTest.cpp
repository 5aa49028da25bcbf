#include "StoreFixture.h"

#include <sstream>

namespace {

class SearchQueries : public StoreFixture
{
protected:
    std::int64_t frameWithText(const std::string &createdAt, const std::string &words,
                               std::optional<std::int64_t> segment = std::nullopt)
    {
        const std::int64_t id = insertFrame(createdAt, segment);
        insertText(id, words);
        return id;
    }

    std::vector<std::int64_t> hits(const std::string &query, bool sortByRecent = true,
                                   const std::set<std::string> &apps = {}, int limit = 500)
    {
        std::vector<std::int64_t> ids;
        for (const SearchResult &hit : db.searchFrames(query, sortByRecent, limit, apps))
            ids.push_back(hit.frameId);
        return ids;
    }
};

using Ids = std::vector<std::int64_t>;

TEST(EscapeFTS5Query, EveryWordBecomesOneQuotedString)
{
    struct Case
    {
        std::string query;
        std::string expression;
    };
    const Case cases[] = {
        {"  alpha   beta  ", "\"alpha\" \"beta\""},
        {"alpha\tbeta", "\"alpha\" \"beta\""},
        {"say \"hi\"", "\"say\" \"\"\"hi\"\"\""},
        {"\"", "\"\"\"\""},
        {"cats OR dogs", "\"cats\" \"OR\" \"dogs\""},
        {"NEAR(a b)", "\"NEAR(a\" \"b)\""},
        {"data*", "\"data*\""},
        {"text:col", "\"text:col\""},
        {"line\nbreak", "\"line\nbreak\""},
        {"a\xC2\xA0" "b\xE3\x80\x80" "c\xE2\x80\xAF" "d", "\"a\" \"b\" \"c\" \"d\""}, // no-break, ideographic, narrow
        {"\xC3\xA9t\xC3\xA9", "\"\xC3\xA9t\xC3\xA9\""},
        {"echo echo", "\"echo\" \"echo\""},
        {" \t  \t", ""},
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Database::escapeFTS5Query(c.query), c.expression) << "query: [" << c.query << "]";
}

TEST_F(SearchQueries, TypedOperatorsAreMatchedAsOrdinaryText)
{
    const std::int64_t both = frameWithText("2025-03-07T10:00:00Z", "alpha and beta together");
    frameWithText("2025-03-07T10:00:05Z", "only alpha here");
    const std::int64_t withOr = frameWithText("2025-03-07T10:00:10Z", "cats or dogs");
    frameWithText("2025-03-07T10:00:15Z", "cats dogs");
    frameWithText("2025-03-07T10:00:20Z", "database schema");
    const std::int64_t data = frameWithText("2025-03-07T10:00:25Z", "raw data dump");
    const std::int64_t quote = frameWithText("2025-03-07T10:00:30Z", "an unbalanced \"quote");
    const std::int64_t phrase = frameWithText("2025-03-07T10:00:35Z", "foo bar baz");
    frameWithText("2025-03-07T10:00:40Z", "bar then foo");

    struct Case
    {
        std::string query;
        Ids expected;
    };
    const Case cases[] = {
        {"  alpha   beta ", {both}},
        {"cats OR dogs", {withOr}},
        {"data*", {data}},
        {"\"unbalanced", {quote}},
        {"foo\nbar", {phrase}},
        {"NEAR(foo", {}},
        {" \t ", {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(hits(c.query), c.expected) << "query: [" << c.query << "]";
}

TEST_F(SearchQueries, RelevanceOrderDiffersFromRecencyOrderAndTiesGoToTheNewer)
{
    const std::int64_t oldDense = frameWithText("2025-03-01T09:00:00Z", "invoice invoice invoice total");
    std::string padding;
    for (int i = 0; i < 40; ++i)
        padding += " filler" + std::to_string(i);
    const std::int64_t newSparse = frameWithText("2025-03-07T09:00:00Z", "invoice" + padding);
    const std::int64_t tieOld = frameWithText("2025-03-02T09:00:00Z", "receipt number seven");
    const std::int64_t tieNew = frameWithText("2025-03-03T09:00:00Z", "receipt number seven");

    EXPECT_EQ(hits("invoice", true), (Ids{newSparse, oldDense}));
    EXPECT_EQ(hits("invoice", false), (Ids{oldDense, newSparse}));
    EXPECT_EQ(hits("receipt", false), (Ids{tieNew, tieOld}));
    EXPECT_EQ(hits("invoice", false, {}, 1), (Ids{oldDense}));
}

TEST_F(SearchQueries, TheApplicationFilterKeepsOnlyNamedApplications)
{
    const std::int64_t safari = insertSegment(insertApp("com.apple.Safari", "Safari"), "Docs");
    const std::int64_t terminal = insertSegment(insertApp("org.gnome.Terminal", "Terminal"), "bash");
    const std::int64_t mail = insertSegment(insertApp("org.gnome.Evolution", "Mail"), "Inbox");
    const std::int64_t inSafari = frameWithText("2025-03-07T10:00:00Z", "deploy notes", safari);
    const std::int64_t inTerminal = frameWithText("2025-03-07T10:00:05Z", "deploy script", terminal);
    frameWithText("2025-03-07T10:00:10Z", "deploy mail", mail);
    const std::int64_t noApp = frameWithText("2025-03-07T10:00:15Z", "deploy orphan");

    EXPECT_EQ(hits("deploy", true, {"Terminal", "Safari"}), (Ids{inTerminal, inSafari}));
    EXPECT_EQ(hits("deploy", true, {"Mail"}).size(), 1u);
    EXPECT_EQ(hits("deploy", true, {"Nothing"}), Ids{});
    EXPECT_EQ(hits("deploy", true).size(), 4u);
    EXPECT_EQ(hits("deploy", true).front(), noApp);

    const std::vector<SearchResult> results = db.searchFrames("notes", true, 10, {});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].appName, "Safari");
    EXPECT_EQ(results[0].bundleId, "com.apple.Safari");
    EXPECT_EQ(results[0].windowTitle, "Docs");
    EXPECT_EQ(results[0].createdAt, "2025-03-07T10:00:00Z");
    EXPECT_EQ(results[0].width, 1536);
    EXPECT_FALSE(results[0].chunkId);
}

TEST_F(SearchQueries, SnippetsMarkTheMatchAndCutLongText)
{
    std::ostringstream words;
    for (int i = 0; i < 40; ++i)
        words << "word" << i << ' ';
    words << "needle";
    for (int i = 40; i < 80; ++i)
        words << ' ' << "word" << i;
    frameWithText("2025-03-07T10:00:00Z", words.str());
    frameWithText("2025-03-07T10:00:05Z", "short needle text");

    const std::vector<SearchResult> results = db.searchFrames("needle", true, 10, {});
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].snippet, "short <mark>needle</mark> text");
    ASSERT_TRUE(results[1].snippet);
    const std::string &snippet = *results[1].snippet;
    EXPECT_NE(snippet.find("<mark>needle</mark>"), std::string::npos) << snippet;
    EXPECT_NE(snippet.find("..."), std::string::npos) << snippet;
    std::istringstream tokens(snippet);
    int count = 0;
    for (std::string token; tokens >> token;)
        ++count;
    EXPECT_LE(count, 32) << snippet;
}

TEST_F(SearchQueries, TranscriptHitsComeNewestRecordingFirst)
{
    const std::int64_t older = insertRecording("2025-03-01T09:00:00Z", "/a/older-mic.m4a");
    const std::int64_t newer = insertRecording("2025-03-05T09:00:00Z", "/a/2025/03/05/newer-mic.m4a");
    insertTranscript(older, 1.0, "budget budget budget review");
    const std::int64_t line = insertTranscript(newer, 12.5, "the budget is fine", std::nullopt);
    insertTranscript(newer, 20.0, "nothing to see");

    const std::vector<TranscriptSearchResult> results = db.searchTranscripts("budget", 100);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].audioSegmentId, newer);
    EXPECT_EQ(results[1].audioSegmentId, older);
    EXPECT_EQ(results[0].transcriptId, line);
    EXPECT_DOUBLE_EQ(results[0].startOffset, 12.5);
    EXPECT_DOUBLE_EQ(results[0].endOffset, 14.5);
    EXPECT_EQ(results[0].text, "the budget is fine");
    EXPECT_FALSE(results[0].confidence);
    EXPECT_EQ(results[0].segmentStartTime, "2025-03-05T09:00:00Z");
    EXPECT_EQ(results[0].audioPath, (root.path() / "audio/2025/03/05/newer-mic.m4a").string());
    EXPECT_EQ(results[0].segmentDuration, 60.0);
    EXPECT_EQ(results[0].source, "meeting:mic");
    EXPECT_EQ(results[0].snippet, "the <mark>budget</mark> is fine");
    EXPECT_EQ(db.searchTranscripts("budget", 1).size(), 1u);
    EXPECT_TRUE(db.searchTranscripts("\t ", 100).empty());
    EXPECT_TRUE(db.searchTranscripts("budget OR nothing", 100).empty());
}

TEST_F(SearchQueries, LongTranscriptRowsGetABoundedExcerpt)
{
    // 10 MB in one row with the word in every tenth place: FTS5's own snippet
    // would weigh each of the 200,000 matches against all the others.
    std::string text = "opening words before the first ";
    while (text.size() < 10'000'000)
        text += "one two three four five six seven eight nine budget ";
    const std::int64_t recording = insertRecording("2025-03-01T09:00:00Z", "/a/long-mic.m4a");
    insertTranscript(recording, 0.0, text);
    insertTranscript(recording, 5.0, std::string(Database::snippetRowCharacters - 12, 'x') + " the budget");

    const std::vector<TranscriptSearchResult> results = db.searchTranscripts("budget", 100);
    ASSERT_EQ(results.size(), 2u);
    const auto snippetOf = [&](double start) {
        for (const TranscriptSearchResult &result : results)
            if (result.startOffset == start)
                return result.snippet.value_or("");
        return std::string();
    };
    EXPECT_EQ(snippetOf(0.0), "...two three four five six seven eight nine <mark>budget</mark> one two three four five six seven "
                              "eight nine <mark>budget</mark> one two three four five six seven eight nine <mark>budget</mark> one "
                              "two three...");
    // A row at the bound still gets FTS5's snippet.
    EXPECT_EQ(snippetOf(5.0), std::string(Database::snippetRowCharacters - 12, 'x') + " the <mark>budget</mark>");
}

TEST(TranscriptExcerpts, WordsAroundTheFirstMatch)
{
    const struct
    {
        const char *text;
        const char *query;
        int tokens;
        const char *excerpt;
    } cases[] = {
        {"no match here", "budget", 2, "no match..."},
        {"a b c", "A", 8, "<mark>a</mark> b c"},
        {"1 2 3 4 5 6 7 8 9 x 11 12 13 14 15", "x", 8, "...8 9 <mark>x</mark> 11 12 13 14 15"},
        {"1 2 3 4 5 6 7 8 9 x 11 12 13 14 15 16 17", "x", 8, "...8 9 <mark>x</mark> 11 12 13 14 15..."},
        {"(Budget) tail, then budget.", "budget review", 1, "<mark>Budget</mark>..."},
        {"  ", "x", 8, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Database::transcriptExcerpt(c.text, c.query, c.tokens), c.excerpt) << c.text;
}

} // namespace

// However the store plans a search (walking the newest frames, ranking before
// joining, or joining every match), it answers exactly as the single statement does.
TEST_F(SearchQueries, EveryPlanAnswersLikeTheSingleStatement)
{
    // Ties in score (identical texts) and in time, a common and a rare word.
    const char *texts[] = {"apple pie", "apple apple tart", "apple pie", "plum", "apple", "apple pie", "apple pie"};
    for (int i = 0; i < 60; ++i) {
        char createdAt[32];
        std::snprintf(createdAt, sizeof createdAt, "2025-03-07T10:%02d:%02dZ", i / 4, (i % 4) * 5 + (i % 7 == 0 ? 0 : 1));
        frameWithText(createdAt, texts[i % 7]);
    }
    const auto reference = [&](const std::string &word, bool recent, int limit) {
        Statement statement(db, Database::frameSearchStatement(recent, 0));
        statement.bind(1, Database::escapeFTS5Query(word)).bind(2, limit);
        Ids ids;
        while (statement.next())
            ids.push_back(statement.columnInt64(0));
        return ids;
    };
    for (const char *word : {"apple", "pie", "plum", "tart"})
        for (const bool recent : {true, false})
            for (const int limit : {1, 3, 8, 20, 51, 500}) {
                const Ids expected = reference(word, recent, limit);
                EXPECT_EQ(hits(word, recent, {}, limit), expected)
                    << word << (recent ? " recent" : " ranked") << " limit " << limit;
            }
}
