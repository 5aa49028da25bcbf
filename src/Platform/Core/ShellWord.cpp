#include "Platform/Core/ShellWord.h"

#include <algorithm>
#include <string_view>

std::string shellWord(const std::string &word)
{
    constexpr std::string_view plainMarks = "/._-+,:=@%";
    const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [&](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               plainMarks.find(c) != std::string_view::npos;
    });
    if (plain)
        return word;
    std::string quoted = "'";
    for (const char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}
