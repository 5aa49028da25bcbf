#pragma once

#include <optional>
#include <string>
#include <string_view>

// Reading and building URL text; URLs are read with libcurl's parser, in the
// module that HttpClient loads.
namespace Url {

struct Parts
{
    std::string scheme; // lower case
    std::string host;   // as written; an IPv6 address keeps its brackets
    std::optional<int> port; // only when the text names one
};

// The parts of an absolute URL ("scheme://host..."); none for any other text.
std::optional<Parts> parse(std::string_view text);

// "scheme://host:port" of an absolute http or https URL, lower case, with the
// scheme's default port when none is written; none for any other text. Two URLs
// of one origin reach the same server the same way.
std::optional<std::string> origin(std::string_view text);

// Whether the text can stand as a URL or a relative reference: only the
// characters a URL may hold, and every "%" followed by two hex digits.
bool isWellFormed(std::string_view text);

// The text with every byte percent-encoded except those a URL path keeps as
// they are: letters, digits, "-._~", "!$&'()*+,;=", ":", "@" and "/".
std::string encodePath(std::string_view path);

} // namespace Url
