#include "Platform/Core/UnicodeText.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ubrk.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>

namespace UnicodeText {

namespace {

struct TextCloser
{
    void operator()(UText *text) const { utext_close(text); }
};

struct BreakCloser
{
    void operator()(UBreakIterator *iterator) const { ubrk_close(iterator); }
};

// A character-boundary iterator over UTF-8 bytes, read in place (no copy);
// its positions are byte offsets. Null members when ICU could not build one.
struct GraphemeBreaks
{
    std::unique_ptr<UText, TextCloser> text;
    std::unique_ptr<UBreakIterator, BreakCloser> breaks;

    explicit GraphemeBreaks(std::string_view bytes)
    {
        UErrorCode status = U_ZERO_ERROR;
        text.reset(utext_openUTF8(nullptr, bytes.data(), static_cast<int64_t>(bytes.size()), &status));
        if (U_FAILURE(status)) {
            text.reset();
            return;
        }
        breaks.reset(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
        if (U_FAILURE(status)) {
            breaks.reset();
            return;
        }
        ubrk_setUText(breaks.get(), text.get(), &status);
        if (U_FAILURE(status))
            breaks.reset();
    }
};

} // namespace

std::size_t graphemeCount(std::string_view text, std::size_t limit)
{
    GraphemeBreaks iterator(text);
    if (!iterator.breaks)
        return text.size();
    std::size_t count = 0;
    ubrk_first(iterator.breaks.get());
    while (ubrk_next(iterator.breaks.get()) != UBRK_DONE) {
        if (count == limit)
            return count + 1;
        ++count;
    }
    return count;
}

std::size_t graphemePrefixEnd(std::string_view text, std::size_t count)
{
    GraphemeBreaks iterator(text);
    if (!iterator.breaks)
        return std::min(count, text.size());
    std::size_t end = 0;
    ubrk_first(iterator.breaks.get());
    for (std::size_t taken = 0; taken < count; ++taken) {
        const int32_t next = ubrk_next(iterator.breaks.get());
        if (next == UBRK_DONE)
            return text.size();
        end = std::size_t(next);
    }
    return end;
}

std::size_t graphemeSuffixStart(std::string_view text, std::size_t count)
{
    GraphemeBreaks iterator(text);
    if (!iterator.breaks)
        return text.size() - std::min(count, text.size());
    std::size_t start = text.size();
    ubrk_last(iterator.breaks.get());
    for (std::size_t taken = 0; taken < count; ++taken) {
        const int32_t previous = ubrk_previous(iterator.breaks.get());
        if (previous == UBRK_DONE)
            return 0;
        start = std::size_t(previous);
    }
    return start;
}

Step decode(std::string_view text, std::size_t offset)
{
    const auto *bytes = reinterpret_cast<const uint8_t *>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    int32_t at = static_cast<int32_t>(offset);
    UChar32 c;
    U8_NEXT(bytes, at, length, c);
    Step step;
    if (c >= 0)
        step.codePoint = char32_t(c);
    step.next = std::size_t(at);
    return step;
}

bool isSpaceSeparator(char32_t c)
{
    return u_charType(UChar32(c)) == U_SPACE_SEPARATOR;
}

bool isPunctuation(char32_t c)
{
    return u_ispunct(UChar32(c));
}

bool isLetter(char32_t c)
{
    return (U_GET_GC_MASK(UChar32(c)) & U_GC_L_MASK) != 0;
}

bool isNumber(char32_t c)
{
    return (U_GET_GC_MASK(UChar32(c)) & U_GC_N_MASK) != 0;
}

bool isWhiteSpace(char32_t c)
{
    return u_isUWhiteSpace(UChar32(c));
}

std::string validUTF8(std::string_view bytes)
{
    std::string text;
    text.reserve(bytes.size());
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        // Runs of ASCII need no decoding.
        std::size_t plain = offset;
        while (plain < bytes.size() && static_cast<unsigned char>(bytes[plain]) < 0x80)
            ++plain;
        text.append(bytes.data() + offset, plain - offset);
        offset = plain;
        if (offset == bytes.size())
            break;
        const Step step = decode(bytes, offset);
        if (step.codePoint)
            text.append(bytes.data() + offset, step.next - offset);
        else
            text.append("\xEF\xBF\xBD");
        offset = step.next;
    }
    return text;
}

std::string lowercased(std::string_view text)
{
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
    unicode.toLower();
    std::string lowered;
    unicode.toUTF8String(lowered);
    return lowered;
}

std::string encode(char32_t c)
{
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        c = 0xFFFD;
    char bytes[U8_MAX_LENGTH];
    int length = 0;
    U8_APPEND_UNSAFE(bytes, length, c);
    return std::string(bytes, std::size_t(length));
}

} // namespace UnicodeText
