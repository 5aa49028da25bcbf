#include "Platform/Core/FoldedText.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <array>

namespace {

// One code point folded: full case folding, canonical decomposition, combining
// marks dropped, recomposed. Appends the result to `out`.
void appendFolded(UChar32 c, std::u16string &out)
{
    if (c < 0x80) { // the common case without ICU calls
        out.push_back(static_cast<char16_t>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
        return;
    }
    std::array<UChar, 2> source{};
    int32_t sourceLength = 0;
    U16_APPEND_UNSAFE(source.data(), sourceLength, c);

    UErrorCode status = U_ZERO_ERROR;
    std::array<UChar, 16> folded{};
    const int32_t foldedLength = u_strFoldCase(folded.data(), static_cast<int32_t>(folded.size()), source.data(),
                                               sourceLength, U_FOLD_CASE_DEFAULT, &status);
    if (U_FAILURE(status)) {
        out.append(reinterpret_cast<const char16_t *>(source.data()), static_cast<std::size_t>(sourceLength));
        return;
    }

    status = U_ZERO_ERROR;
    const icu::Normalizer2 *nfd = icu::Normalizer2::getNFDInstance(status);
    const icu::Normalizer2 *nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) {
        out.append(reinterpret_cast<const char16_t *>(folded.data()), static_cast<std::size_t>(foldedLength));
        return;
    }
    const icu::UnicodeString decomposed = nfd->normalize(icu::UnicodeString(folded.data(), foldedLength), status);
    icu::UnicodeString bare;
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 d = decomposed.char32At(i);
        const int8_t type = u_charType(d);
        if (type != U_NON_SPACING_MARK && type != U_ENCLOSING_MARK)
            bare.append(d);
        i += U16_LENGTH(d);
    }
    const icu::UnicodeString composed = nfc->normalize(bare, status);
    const icu::UnicodeString &result = U_SUCCESS(status) ? composed : bare;
    out.append(reinterpret_cast<const char16_t *>(result.getBuffer()), static_cast<std::size_t>(result.length()));
}

// Walks the code points of UTF-16 text; an unpaired surrogate counts as one.
template<typename Visit>
void forEachCodePoint(std::u16string_view text, Visit visit)
{
    const auto *units = reinterpret_cast<const UChar *>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c = 0;
        U16_NEXT(units, i, length, c);
        visit(c, static_cast<std::size_t>(start), static_cast<std::size_t>(i));
    }
}

} // namespace

FoldedText::FoldedText(std::u16string_view original)
{
    m_folded.reserve(original.size());
    m_start.reserve(original.size());
    m_end.reserve(original.size());
    forEachCodePoint(original, [this](UChar32 c, std::size_t start, std::size_t end) {
        const std::size_t before = m_folded.size();
        appendFolded(c, m_folded);
        if (m_folded.size() == before) {
            // A dropped mark belongs to the character before it.
            if (!m_end.empty() && m_end.back() == start)
                for (std::size_t i = m_end.size(); i-- > 0 && m_end[i] == start;)
                    m_end[i] = end;
            return;
        }
        m_start.resize(m_folded.size(), start);
        m_end.resize(m_folded.size(), end);
    });
}

std::u16string FoldedText::fold(std::u16string_view text)
{
    std::u16string folded;
    folded.reserve(text.size());
    forEachCodePoint(text, [&folded](UChar32 c, std::size_t, std::size_t) { appendFolded(c, folded); });
    return folded;
}

bool FoldedText::contains(std::u16string_view foldedQuery) const
{
    return !foldedQuery.empty() && m_folded.find(foldedQuery) != std::u16string::npos;
}

std::vector<FoldedText::Range> FoldedText::matches(std::u16string_view foldedQuery) const
{
    std::vector<Range> ranges;
    if (foldedQuery.empty())
        return ranges;
    for (std::size_t at = m_folded.find(foldedQuery); at != std::u16string::npos;
         at = m_folded.find(foldedQuery, at + foldedQuery.size())) {
        const std::size_t start = m_start[at];
        const std::size_t end = m_end[at + foldedQuery.size() - 1];
        // Two matches inside one folded character ("s" in "ß") mark it once.
        if (!ranges.empty() && ranges.back().start + ranges.back().length > start)
            continue;
        ranges.push_back({start, end - start});
    }
    return ranges;
}
