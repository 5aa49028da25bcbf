#include "Views/MarkdownText.h"

namespace MarkdownText {

std::string inlineText(std::string_view text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        if (c == '\n' || c == '\r') {
            escaped += ' ';
            continue;
        }
        if (std::string_view("\\`*_[]<>~|").find(c) != std::string_view::npos)
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

namespace {

void appendLine(std::string_view line, std::string &escaped)
{
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        escaped += line;
        return;
    }
    std::size_t mark = std::string_view::npos;
    if (std::string_view("#>-+*=_`~<|").find(line[first]) != std::string_view::npos) {
        mark = first;
    } else {
        std::size_t digits = first;
        while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9')
            ++digits;
        if (digits > first && digits < line.size() && (line[digits] == '.' || line[digits] == ')'))
            mark = digits;
    }
    if (mark == std::string_view::npos) {
        escaped += line;
        return;
    }
    escaped += line.substr(0, mark);
    escaped += '\\';
    escaped += line.substr(mark);
}

} // namespace

std::string blockText(std::string_view text)
{
    std::string escaped;
    escaped.reserve(text.size() + 8);
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find('\n', start);
        appendLine(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start), escaped);
        if (end == std::string_view::npos)
            break;
        escaped += '\n';
        start = end + 1;
    }
    return escaped;
}

} // namespace MarkdownText
