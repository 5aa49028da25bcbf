#include "Platform/Core/UnicodeText.h"

#include <gtest/gtest.h>

namespace {

// User-perceived characters: a family emoji of seven code points, a flag of two
// and a letter with a combining accent each count once.
TEST(UnicodeText, GraphemeCountsAndEnds)
{
    const std::string family = "\U0001F469\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";
    const std::string flag = "\U0001F1FA\U0001F1F8";
    const std::string accented = "e\u0301";
    const std::string text = family + "ab" + accented + flag;
    const struct
    {
        std::size_t count;
        std::size_t prefixEnd;
        std::size_t suffixStart;
    } cases[] = {
        {0, 0, text.size()},
        {1, family.size(), text.size() - flag.size()},
        {2, family.size() + 1, text.size() - flag.size() - accented.size()},
        {5, text.size(), 0},
        {9, text.size(), 0},
    };
    EXPECT_EQ(UnicodeText::graphemeCount(text), 5u);
    EXPECT_EQ(UnicodeText::graphemeCount(text, 3), 4u) << "counting stops past the limit";
    EXPECT_EQ(UnicodeText::graphemeCount(text, 5), 5u);
    EXPECT_EQ(UnicodeText::graphemeCount(""), 0u);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.count);
        EXPECT_EQ(UnicodeText::graphemePrefixEnd(text, c.count), c.prefixEnd);
        EXPECT_EQ(UnicodeText::graphemeSuffixStart(text, c.count), c.suffixStart);
    }
}

} // namespace
