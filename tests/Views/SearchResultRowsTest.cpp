#include "InMemorySearchStore.h"

#include "Views/SearchResultRows.h"
#include "Support/KeptPicture.h"

#include <QLabel>
#include <QLayout>

#include <gtest/gtest.h>

namespace {

using Part = HighlightedText::TextPart;

struct ParseCase
{
    const char *name;
    std::string html;
    std::vector<Part> parts;
};

TEST(HighlightedText, ParsesOnlyExactMarkTags)
{
    const ParseCase cases[] = {
        {"empty", "", {}},
        {"no tags", "plain text", {{"plain text", false}}},
        {"one marked word", "<mark>word</mark>", {{"word", true}}},
        {"alternating",
         "a <mark>b</mark> c <mark>d</mark>",
         {{"a ", false}, {"b", true}, {" c ", false}, {"d", true}}},
        {"adjacent marks", "<mark>a</mark><mark>b</mark>", {{"a", true}, {"b", true}}},
        {"empty mark", "<mark></mark>", {{"", true}}},
        {"unclosed", "x <mark>rest", {{"x ", false}, {"rest", false}}},
        {"ends in an opening tag", "x <mark>", {{"x ", false}, {"", false}}},
        {"stray close", "a </mark> b", {{"a </mark> b", false}}},
        {"nested",
         "<mark>a <mark>b</mark> c</mark>",
         {{"a <mark>b", true}, {" c</mark>", false}}},
        {"upper case and entities", "<MARK>x</MARK> &amp; &lt;", {{"<MARK>x</MARK> &amp; &lt;", false}}},
    };
    for (const ParseCase &c : cases)
        EXPECT_EQ(HighlightedText::parseHighlightedText(c.html), c.parts) << c.name;
}

TEST(HighlightedText, ShowsMarkupLookingTextVerbatimAndEmphasisesMarks)
{
    HighlightedText text("<b>bold</b> &amp; <mark><i>hit</i></mark>");
    EXPECT_EQ(text.text(), QStringLiteral("<b>bold</b> &amp; <i>hit</i>"));
    ASSERT_EQ(text.runs().size(), 2u);
    EXPECT_FALSE(text.runs()[0].format.fontUnderline());
    EXPECT_TRUE(text.runs()[1].format.fontUnderline());
    EXPECT_EQ(text.runs()[1].format.fontWeight(), QFont::Bold);
    // What is drawn is the same literal text.
    EXPECT_EQ(text.shownLines(2000).join(QString()), text.text());
}

TEST(SnippetText, FlatteningRemovesEveryTagEvenUnbalanced)
{
    EXPECT_EQ(SnippetText::flattened("one <mark>two</mark> and <mark>three</mark>"), "one two and three");
    EXPECT_EQ(SnippetText::flattened("</mark>a<mark>b<mark>"), "ab");
    EXPECT_EQ(SnippetText::flattened("<MARK>x</MARK>"), "<MARK>x</MARK>");
}

TEST(SnippetText, TheFirstMarkIsFoundInTheFlattenedText)
{
    using Mark = std::optional<std::pair<int, int>>;
    const std::pair<const char *, Mark> cases[] = {
        {"café au <mark>lait</mark> et <mark>sucre</mark>", Mark({8, 4})},
        {"</mark>a <mark>b</mark>", Mark({2, 1})},
        {"<mark>日本</mark>", Mark({0, 2})},
        {"no marks", std::nullopt},
        {"x <mark>unclosed", std::nullopt},
    };
    for (const auto &[snippet, mark] : cases)
        EXPECT_EQ(SnippetText::firstMark(snippet), mark) << snippet;
}

SearchResultItem hit()
{
    SearchResultItem item;
    item.id = 7;
    item.createdAt = "2026-03-02T11:00:00Z";
    item.appName = "<b>App</b>";
    item.windowTitle = "<i>Title</i> &lt;";
    item.snippet = "before <mark>word</mark> <img src=x> <mark>other</mark>";
    return item;
}

template<typename T>
T *child(QWidget &parent, const char *name)
{
    return parent.findChild<T *>(QString::fromLatin1(name));
}

TEST(SearchResultRow, ShowsRecognisedTextVerbatimWithoutTags)
{
    SearchResultRow row(hit(), false, 0);
    auto *app = child<QLabel>(row, "appName");
    ASSERT_TRUE(app);
    EXPECT_EQ(app->textFormat(), Qt::PlainText);
    EXPECT_EQ(app->text(), QStringLiteral("<b>App</b>"));
    EXPECT_EQ(child<StyledText>(row, "windowTitle")->text(), QStringLiteral("<i>Title</i> &lt;"));
    EXPECT_EQ(child<StyledText>(row, "snippet")->text(), QStringLiteral("before word <img src=x> other"));
    EXPECT_EQ(child<StyledText>(row, "snippet")->lineLimit(), 2);
    EXPECT_TRUE(child<QWidget>(row, "thumbnailPlaceholder"));
}

TEST(SearchResultRow, CountBadgeOnlyForFurtherMatches)
{
    const std::pair<int, const char *> cases[] = {{0, nullptr}, {1, "+1"}, {12, "+12"}, {-1, nullptr}};
    for (const auto &[additional, text] : cases) {
        SearchResultRow row(hit(), false, additional);
        auto *badge = child<QWidget>(row, "countBadge");
        EXPECT_EQ(badge != nullptr, text != nullptr) << additional;
        if (badge && text) {
            EXPECT_EQ(badge->findChild<QLabel *>()->text(), QString::fromLatin1(text));
        }
    }
}

TEST(SearchResultRow, MissingValuesRemoveTheirLinesAndSelectionOnlyTints)
{
    SearchResultItem bare;
    bare.id = 1;
    bare.createdAt = "not a time";
    SearchResultRow row(bare, false, 0);
    EXPECT_FALSE(child<QLabel>(row, "appName"));
    EXPECT_FALSE(child<StyledText>(row, "windowTitle"));
    EXPECT_FALSE(child<StyledText>(row, "snippet"));
    EXPECT_EQ(child<QLabel>(row, "time")->text(), QStringLiteral("not a time"));

    EXPECT_EQ(row.fill().alpha(), 0);
    row.setSelected(true);
    EXPECT_GT(row.fill().alpha(), 0);
}

TranscriptResultItem transcriptHit()
{
    TranscriptResultItem item;
    item.id = 3;
    item.audioSegmentId = 9;
    item.startOffset = 95.5;
    item.segmentStartTime = "2026-03-02T10:00:00Z";
    item.text = "";
    for (int i = 0; i < 60; ++i)
        item.text += "several words of the meeting ";
    return item;
}

TEST(TranscriptResultRow, WithoutDurationHasNoBulletAndWithoutSnippetCutsTheTextAfterThreeLines)
{
    TranscriptResultRow row(transcriptHit());
    EXPECT_FALSE(child<QLabel>(row, "bullet"));
    EXPECT_FALSE(child<QLabel>(row, "duration"));
    EXPECT_EQ(child<QWidget>(row, "offsetBadge")->findChild<QLabel *>()->text(), QStringLiteral("@ 1:35"));
    auto *text = child<StyledText>(row, "text");
    ASSERT_TRUE(text);
    EXPECT_EQ(dynamic_cast<HighlightedText *>(text), nullptr);
    const QStringList lines = text->shownLines(300);
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines.last().endsWith(QChar(0x2026))) << lines.last().toStdString();
}

TEST(TranscriptResultRow, WithDurationAndSnippet)
{
    TranscriptResultItem item = transcriptHit();
    item.duration = 3725;
    item.snippet = "we <mark>agreed</mark>";
    TranscriptResultRow row(item);
    EXPECT_TRUE(child<QLabel>(row, "bullet"));
    EXPECT_EQ(child<QLabel>(row, "duration")->text(), QStringLiteral("62:05"));
    auto *text = dynamic_cast<HighlightedText *>(child<StyledText>(row, "text"));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text(), QStringLiteral("we agreed"));
    row.resize(420, row.heightForWidth(420) > 0 ? row.heightForWidth(420) : 90);
    keepPicture(row.grab(), QStringLiteral("transcript-row.png"));
}

// A snippet's lines as a row of `width` shows them, joined, and whether the
// first marked word is whole among them.
struct ShownSnippet
{
    QStringList lines;
    bool showsMark = false;
};

ShownSnippet shownIn(QWidget &row, const char *name, int width, const QString &marked)
{
    row.resize(width, 200);
    row.layout()->activate();
    auto *text = row.findChild<StyledText *>(QString::fromLatin1(name));
    ShownSnippet shown;
    shown.lines = text->shownLines(text->width());
    // The mark may be split by a wrap, but never cut.
    QString joined = shown.lines.join(QLatin1Char(' '));
    shown.showsMark = joined.contains(marked) || shown.lines.join(QString()).contains(marked);
    return shown;
}

TEST(SearchResultRow, TheSnippetShowsTheStretchAroundItsFirstMatch)
{
    QString words;
    for (int i = 0; i < 40; ++i)
        words += QStringLiteral("recognised%1 ").arg(i);
    const std::string before = words.toStdString();
    const struct
    {
        const char *name;
        std::string snippet;
        bool cutBefore;
    } cases[] = {
        {"early match", "the <mark>kumquat</mark> " + before, false},
        {"late match", before + "<mark>kumquat</mark> and a few words after it", true},
        {"match at the very end", before + "<mark>kumquat</mark>", true},
        {"match in a word longer than the lines", before + "<mark>kumquat" + std::string(300, 'q') + "</mark>", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SearchResultItem item = hit();
        item.snippet = c.snippet;
        SearchResultRow row(item, false, 0);
        const ShownSnippet shown = shownIn(row, "snippet", 420, QStringLiteral("kumquat"));
        ASSERT_EQ(shown.lines.size(), 2) << shown.lines.join(QLatin1Char('|')).toStdString();
        EXPECT_TRUE(shown.showsMark) << shown.lines.join(QLatin1Char('|')).toStdString();
        EXPECT_EQ(shown.lines.front().startsWith(QChar(0x2026)), c.cutBefore) << shown.lines.front().toStdString();
    }

    // The transcript hit's three lines keep its first match in view the same way.
    TranscriptResultItem item = transcriptHit();
    item.snippet = before + before + "we <mark>agreed</mark> on the harbour survey";
    TranscriptResultRow row(item);
    const ShownSnippet shown = shownIn(row, "text", 420, QStringLiteral("agreed"));
    ASSERT_EQ(shown.lines.size(), 3);
    EXPECT_TRUE(shown.showsMark) << shown.lines.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(shown.lines.front().startsWith(QChar(0x2026)));
}

} // namespace
