#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Code points of UTF-8 text and their Unicode properties.
namespace UnicodeText {

// The code point that starts at byte `offset` of `text` (nothing when the bytes
// there are not UTF-8) and the offset just after it; always moves forward.
struct Step
{
    std::optional<char32_t> codePoint;
    std::size_t next = 0;
};
Step decode(std::string_view text, std::size_t offset);

// The UTF-8 bytes of one code point (U+FFFD for a value that is not one).
std::string encode(char32_t c);

// Whether `c` belongs to the space separators (general category Zs).
bool isSpaceSeparator(char32_t c);

// Whether `c` is punctuation (general categories Pc, Pd, Ps, Pe, Pi, Pf, Po).
bool isPunctuation(char32_t c);

// Whether `c` is a letter (general categories L*), a number (N*) or white
// space (the White_Space property).
bool isLetter(char32_t c);
bool isNumber(char32_t c);
bool isWhiteSpace(char32_t c);

// The text as valid UTF-8: every maximal ill-formed byte sequence becomes one U+FFFD.
std::string validUTF8(std::string_view bytes);

// The text in lower case by the rules of the default locale, as valid UTF-8:
// bytes that are not UTF-8 become U+FFFD.
std::string lowercased(std::string_view text);

// User-perceived characters (extended grapheme clusters, so that an emoji of
// several code points counts once) of UTF-8 text. Offsets are byte offsets that
// always fall on a character boundary; bytes that are not UTF-8 count as one
// character each.
// How many characters the text holds, counting no further than `limit` (the
// count is then `limit` + 1 for any longer text).
std::size_t graphemeCount(std::string_view text, std::size_t limit = std::string_view::npos);
// The byte offset just after the first `count` characters (the size when fewer).
std::size_t graphemePrefixEnd(std::string_view text, std::size_t count);
// The byte offset where the last `count` characters begin (0 when fewer).
std::size_t graphemeSuffixStart(std::string_view text, std::size_t count);

} // namespace UnicodeText
