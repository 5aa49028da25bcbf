#include "Platform/Services/ModelHubResponse.h"

#include "Platform/Core/DateFormatting.h"
#include "Platform/Services/Url.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <vector>

namespace ModelHubResponse {
namespace {

std::string_view firstBytes(std::string_view bytes)
{
    return bytes.substr(0, std::min<size_t>(bytes.size(), 512));
}

// Length of the UTF-8 sequence at `text` when it is valid, else 0.
size_t validSequenceLength(std::string_view text)
{
    const auto lead = static_cast<unsigned char>(text[0]);
    size_t length = 0;
    char32_t minimum = 0;
    char32_t value = 0;
    if (lead < 0x80)
        return 1;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, minimum = 0x80, value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, minimum = 0x800, value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, minimum = 0x10000, value = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() < length)
        return 0;
    for (size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (next & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    return length;
}

bool isValidUTF8(std::string_view text)
{
    for (size_t i = 0; i < text.size();) {
        const size_t length = validSequenceLength(text.substr(i));
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

// Invalid sequences become U+FFFD, as a lossy decoder reads them.
std::string decodedLossily(std::string_view text)
{
    std::string result;
    for (size_t i = 0; i < text.size();) {
        const size_t length = validSequenceLength(text.substr(i));
        if (length == 0) {
            result += "\xEF\xBF\xBD";
            ++i;
        } else {
            result.append(text.substr(i, length));
            i += length;
        }
    }
    return result;
}

// The length of the white space or line break (ASCII or Unicode) at the start of valid UTF-8 text.
size_t whitespaceLength(std::string_view text)
{
    if (text.empty())
        return 0;
    const auto c = static_cast<unsigned char>(text[0]);
    if (c == ' ' || (c >= '\t' && c <= '\r'))
        return 1;
    static const std::vector<std::string_view> wide = {
        "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
        "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
        "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
        "\xE3\x80\x80"};
    for (const std::string_view space : wide) {
        if (text.starts_with(space))
            return space.size();
    }
    return 0;
}

size_t trailingWhitespaceLength(std::string_view text)
{
    // Walk back to the start of the last character and test it.
    if (text.empty())
        return 0;
    size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
        --start;
    const size_t length = whitespaceLength(text.substr(start));
    return length == text.size() - start ? length : 0;
}

std::string_view trimmedText(std::string_view text)
{
    while (size_t length = whitespaceLength(text))
        text.remove_prefix(length);
    while (size_t length = trailingWhitespaceLength(text))
        text.remove_suffix(length);
    return text;
}

std::string asciiLowerCase(std::string_view text)
{
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

std::string_view trimmedAscii(std::string_view text, std::string_view characters)
{
    while (!text.empty() && characters.find(text.front()) != std::string_view::npos)
        text.remove_prefix(1);
    while (!text.empty() && characters.find(text.back()) != std::string_view::npos)
        text.remove_suffix(1);
    return text;
}

// The first `count` characters (code points) of valid UTF-8 text.
std::string_view leadingCharacters(std::string_view text, size_t count)
{
    size_t end = 0;
    for (size_t taken = 0; end < text.size() && taken < count; ++taken)
        end += std::max<size_t>(validSequenceLength(text.substr(end)), 1);
    return text.substr(0, end);
}

bool hasRelationNext(std::string_view parameters)
{
    const size_t rel = parameters.find("rel=");
    if (rel == std::string_view::npos)
        return false;
    std::string_view value = parameters.substr(rel + 4);
    value = value.substr(0, value.find(';'));
    value = trimmedAscii(trimmedText(value), "\"");
    while (!value.empty()) {
        const size_t space = value.find(' ');
        if (value.substr(0, space) == "next")
            return true;
        if (space == std::string_view::npos)
            break;
        value.remove_prefix(space + 1);
    }
    return false;
}

} // namespace

std::optional<std::string> nextPageURL(const HttpHeaders &headers)
{
    const std::optional<std::string> link = headers.value("Link");
    if (!link)
        return std::nullopt;
    std::string_view remaining = *link;
    for (;;) {
        const size_t open = remaining.find('<');
        if (open == std::string_view::npos)
            return std::nullopt;
        const size_t close = remaining.find('>', open + 1);
        if (close == std::string_view::npos)
            return std::nullopt;
        const std::string_view target = remaining.substr(open + 1, close - open - 1);
        const std::string_view rest = remaining.substr(close + 1);
        const size_t comma = rest.find(',');
        if (hasRelationNext(asciiLowerCase(rest.substr(0, comma)))) {
            if (!Url::isWellFormed(target))
                return std::nullopt;
            return std::string(target);
        }
        if (comma == std::string_view::npos)
            return std::nullopt;
        remaining = rest.substr(comma + 1);
    }
}

bool looksLikeHTML(std::string_view bytes)
{
    const std::string text = decodedLossily(firstBytes(bytes));
    const std::string start = asciiLowerCase(trimmedText(text));
    return start.starts_with("<!doctype html") || start.starts_with("<html") || start.starts_with("<?xml");
}

std::optional<double> retryAfter(const HttpHeaders &headers, Clock::SystemTime now)
{
    const std::optional<std::string> value = headers.value("Retry-After");
    if (!value)
        return std::nullopt;
    double seconds = 0;
    const char *begin = value->data();
    const char *end = begin + value->size();
    const auto [stop, error] = std::from_chars(begin, end, seconds);
    if (error == std::errc() && stop == end && !value->empty() && std::isfinite(seconds))
        return std::max(seconds, 0.0);
    const auto date = DateFormatting::parse(*value, "EEE, dd MMM yyyy HH:mm:ss zzz", "en_US_POSIX", "GMT");
    if (!date)
        return std::nullopt;
    return std::max(std::chrono::duration<double>(*date - now).count(), 0.0);
}

std::optional<std::string> htmlSnippet(std::string_view bytes)
{
    const std::string_view head = firstBytes(bytes);
    if (!isValidUTF8(head)) {
        if (looksLikeHTML(bytes))
            return std::string();
        return std::nullopt;
    }
    const std::string_view text = trimmedText(head);
    if (text.starts_with("<") || looksLikeHTML(bytes))
        return std::string(leadingCharacters(text, 100));
    return std::nullopt;
}

} // namespace ModelHubResponse
