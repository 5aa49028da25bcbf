#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Small text helpers shared by the engine's stages.
namespace TextUtilities {
// Uncompressed over compressed size of the tokens as little-endian 32-bit
// integers under raw DEFLATE (zlib's default level 6). Repetitive output
// compresses well and gives a high ratio. No tokens, like no text, give 0
// (nothing repeats); a failed compression gives positive infinity (after a
// debug line).
float compressionRatio(const std::vector<std::int64_t> &tokens);
float compressionRatio(const std::string &text);

// The texts that the shell pattern matches (fnmatch with no flags: "*" also
// matches "/"), in their order.
std::vector<std::string> matching(const std::vector<std::string> &texts, const std::string &glob);

// The text with at most `upto` copies of `character` removed from its end.
std::string trimmingFromEnd(const std::string &text, char character, int upto);
}
