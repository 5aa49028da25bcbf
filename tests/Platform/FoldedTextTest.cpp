#include "Platform/Core/FoldedText.h"

#include <QString>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using Range = FoldedText::Range;

struct MatchCase
{
    const char16_t *text;
    const char16_t *query;
    std::vector<Range> expected;
};

// The case as it reads: its text and its query, in UTF-8.
void PrintTo(const MatchCase &c, std::ostream *out)
{
    const auto utf8 = [](const char16_t *text) { return QString::fromUtf16(text).toStdString(); };
    *out << '"' << utf8(c.text) << "\" searched for \"" << utf8(c.query) << '"';
}

class FoldedTextMatches : public testing::TestWithParam<MatchCase>
{};

TEST_P(FoldedTextMatches, MarksTheOriginalSpans)
{
    const MatchCase &c = GetParam();
    const FoldedText text(c.text);
    const std::u16string query = FoldedText::fold(c.query);
    EXPECT_EQ(text.matches(query), c.expected) << std::u16string(c.text).size();
    EXPECT_EQ(text.contains(query), !c.expected.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FoldedTextMatches,
    testing::Values(
        // Case and diacritics are ignored both ways.
        MatchCase{u"The Budget and BUDGET", u"budget", {{4, 6}, {15, 6}}},
        MatchCase{u"un café noir", u"cafe", {{3, 4}}},
        MatchCase{u"un cafe noir", u"CAFÉ", {{3, 4}}},
        // A combining accent after its letter belongs to the match.
        MatchCase{u"cafe\u0301!", u"cafe", {{0, 5}}},
        // Full folding: one original character reads as two.
        MatchCase{u"Straße 5", u"STRASSE", {{0, 6}}},
        MatchCase{u"Straße", u"s", {{0, 1}, {4, 1}}},
        // Characters outside the basic plane keep their two units.
        MatchCase{u"\U0001F600 Ärger", u"arger", {{3, 5}}},
        // Matches do not overlap and resume after the previous one.
        MatchCase{u"aaaa", u"aa", {{0, 2}, {2, 2}}},
        MatchCase{u"nothing here", u"budget", {}},
        MatchCase{u"anything", u"", {}},
        // Other scripts keep their letters whole.
        MatchCase{u"회의 한국어", u"한", {{3, 1}}}));

TEST(FoldedTextTest, FoldsQueriesLikeTexts)
{
    EXPECT_EQ(FoldedText::fold(u"ÉCOLE Straße"), u"ecole strasse");
    EXPECT_EQ(FoldedText::fold(u"\u0301"), u""); // a lone mark folds to nothing
    EXPECT_EQ(FoldedText(u"İ").folded(), u"i");
}

} // namespace
