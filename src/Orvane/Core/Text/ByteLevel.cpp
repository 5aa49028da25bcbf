#include "Orvane/Core/Text/ByteLevel.h"

#include "Platform/Core/UnicodeText.h"

namespace {

bool printable(int byte)
{
    return (byte >= 33 && byte <= 126) || (byte >= 161 && byte <= 172) || (byte >= 174 && byte <= 255);
}

// The character of each byte: printable bytes keep their own, the rest take
// U+0100 onwards in byte order.
std::array<char32_t, 256> byteCodePoints()
{
    std::array<char32_t, 256> table{};
    char32_t next = 256;
    for (int byte = 0; byte < 256; ++byte)
        table[byte] = printable(byte) ? char32_t(byte) : next++;
    return table;
}

enum class Kind : unsigned char { letter, number, space, other };

struct Unit
{
    std::size_t offset; // byte offset of the character
    char32_t character; // 0xFFFFFFFF for a byte that is not UTF-8
    Kind kind;
};

Kind kindOf(char32_t c)
{
    if (c < 0x80) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            return Kind::letter;
        if (c >= '0' && c <= '9')
            return Kind::number;
        if (c == ' ' || (c >= '\t' && c <= '\r'))
            return Kind::space;
        return Kind::other;
    }
    if (UnicodeText::isLetter(c))
        return Kind::letter;
    if (UnicodeText::isNumber(c))
        return Kind::number;
    if (UnicodeText::isWhiteSpace(c))
        return Kind::space;
    return Kind::other;
}

std::vector<Unit> units(std::string_view text)
{
    std::vector<Unit> result;
    result.reserve(text.size());
    std::size_t offset = 0;
    while (offset < text.size()) {
        const unsigned char byte = static_cast<unsigned char>(text[offset]);
        if (byte < 0x80) {
            result.push_back({offset, byte, kindOf(byte)});
            ++offset;
            continue;
        }
        const UnicodeText::Step step = UnicodeText::decode(text, offset);
        if (step.codePoint)
            result.push_back({offset, *step.codePoint, kindOf(*step.codePoint)});
        else
            result.push_back({offset, 0xFFFFFFFF, Kind::other});
        offset = step.next;
    }
    return result;
}

// Length (in characters) of the contraction that starts at the apostrophe at i, or 0.
std::size_t contraction(const std::vector<Unit> &u, std::size_t i)
{
    if (u[i].character != '\'' || i + 1 >= u.size())
        return 0;
    const char32_t a = u[i + 1].character;
    if (a == 's' || a == 't' || a == 'm' || a == 'd')
        return 2;
    if (i + 2 < u.size()) {
        const char32_t b = u[i + 2].character;
        if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l'))
            return 3;
    }
    return 0;
}

std::size_t runOf(const std::vector<Unit> &u, std::size_t i, Kind kind)
{
    while (i < u.size() && u[i].kind == kind)
        ++i;
    return i;
}

}

namespace ByteLevel {

const std::array<std::string, 256> &byteCharacters()
{
    static const std::array<std::string, 256> table = [] {
        std::array<std::string, 256> characters;
        const auto points = byteCodePoints();
        for (int byte = 0; byte < 256; ++byte)
            characters[byte] = UnicodeText::encode(points[byte]);
        return characters;
    }();
    return table;
}

int byteOfCharacter(char32_t character)
{
    static const std::array<int, 512> table = [] {
        std::array<int, 512> bytes;
        bytes.fill(-1);
        const auto points = byteCodePoints();
        for (int byte = 0; byte < 256; ++byte)
            bytes[points[byte]] = byte;
        return bytes;
    }();
    return character < table.size() ? table[character] : -1;
}

std::string encodeBytes(std::string_view bytes)
{
    const auto &characters = byteCharacters();
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char byte : bytes)
        text += characters[static_cast<unsigned char>(byte)];
    return text;
}

std::vector<std::string_view> split(std::string_view text)
{
    const std::vector<Unit> u = units(text);
    std::vector<std::string_view> pieces;
    const auto offsetOf = [&](std::size_t i) { return i < u.size() ? u[i].offset : text.size(); };
    std::size_t i = 0;
    while (i < u.size()) {
        std::size_t end = i;
        if (const std::size_t length = contraction(u, i)) {
            end = i + length;
        } else if (u[i].character == ' ' && i + 1 < u.size() && u[i + 1].kind != Kind::space) {
            // A blank joins the run of letters, numbers or other characters after it.
            end = runOf(u, i + 1, u[i + 1].kind);
        } else if (u[i].kind != Kind::space) {
            end = runOf(u, i, u[i].kind);
        } else {
            // White space: a run that a non-space character follows keeps its
            // last character back for that character's piece (unless it is one long).
            end = runOf(u, i, Kind::space);
            if (end < u.size() && end - i >= 2)
                --end;
        }
        pieces.push_back(text.substr(offsetOf(i), offsetOf(end) - offsetOf(i)));
        i = end;
    }
    return pieces;
}

}
