#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// A text prepared for searches that ignore case and diacritics: each code point
// is case folded in full (so "ß" reads as "ss"), decomposed, stripped of its
// combining marks and recomposed, so that "cafe" finds "café" and "STRASSE"
// finds "Straße". The folded text keeps, for each of its UTF-16 units, the span
// of the original text it came from, so that a match can be marked in the
// original. Offsets are UTF-16 units, as QString counts them.
class FoldedText
{
public:
    // A span of the original text.
    struct Range
    {
        std::size_t start = 0;
        std::size_t length = 0;
        friend bool operator==(const Range &, const Range &) = default;
    };

    explicit FoldedText(std::u16string_view original);

    // A query folded the same way; search with the result.
    static std::u16string fold(std::u16string_view text);

    const std::u16string &folded() const { return m_folded; }

    // Whether the folded query occurs; an empty query occurs nowhere.
    bool contains(std::u16string_view foldedQuery) const;

    // Every occurrence of the folded query, left to right and not overlapping,
    // as spans of the original text. A match that ends inside what one original
    // character folded to covers that whole character, and combining marks that
    // follow a matched character belong to it.
    std::vector<Range> matches(std::u16string_view foldedQuery) const;

private:
    std::u16string m_folded;
    // For each unit of m_folded: where its original character starts and ends.
    std::vector<std::size_t> m_start;
    std::vector<std::size_t> m_end;
};
