#pragma once

#include <string>
#include <string_view>

// Plain text made safe to place in the Markdown that the application writes,
// so that a name or a transcript line shows as written instead of becoming
// structure (a heading, a list, a quote, emphasis, a link or HTML).
namespace MarkdownText {

// A name or label inside a line: line breaks become blanks, and the
// characters that open emphasis, code, links, HTML, tables or strikethrough
// (and the backslash itself) get a backslash.
std::string inlineText(std::string_view text);

// Text that stands as lines of its own: every line whose first character
// (after blanks) would start a heading, quote, list item, rule, setext
// underline, code fence, table row or HTML block gets a backslash before it;
// a number followed by "." or ")" gets one before that mark.
std::string blockText(std::string_view text);

} // namespace MarkdownText
