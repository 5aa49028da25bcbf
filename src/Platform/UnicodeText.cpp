#include "Platform/UnicodeText.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace UnicodeText {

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

} // namespace UnicodeText
