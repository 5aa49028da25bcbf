#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The byte-level scheme of the speech model's vocabulary: every byte is
// written as one printable character, so that token texts never hold raw
// control bytes or spaces, and text is cut into pieces before the merges run.
namespace ByteLevel {

// The character (as UTF-8) that stands for each byte: the printable bytes
// 33-126, 161-172 and 174-255 stand for themselves, the others in byte order
// for U+0100 onwards (the blank becomes "Ġ", U+0120).
const std::array<std::string, 256> &byteCharacters();
// The byte a character stands for; -1 for a character outside the alphabet.
int byteOfCharacter(char32_t character);

// The text of a byte string in the byte alphabet.
std::string encodeBytes(std::string_view bytes);

// Cuts the text into the pieces the merges work on, in order and without
// gaps: English contractions ('s 't 're 've 'm 'll 'd), an optional blank
// with a run of letters, of numbers or of other characters, and white space
// (a run before a non-space character leaves its last character to the next
// piece). Letters, numbers and white space are the Unicode classes.
std::vector<std::string_view> split(std::string_view text);

}
