#include "Platform/Services/Url.h"

#include "Platform/Core/Console.h"
#include "Platform/Services/HttpBackend.h"

#include <algorithm>
#include <cctype>
#include <memory>

namespace Url {
namespace {

std::string lowerCase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool isUnreserved(unsigned char c)
{
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isSubDelimiter(unsigned char c)
{
    return std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isGeneralDelimiter(unsigned char c)
{
    return std::string_view(":/?#[]@").find(static_cast<char>(c)) != std::string_view::npos;
}

// Only "scheme://" counts as absolute here: "host:8080" is a scheme and a path.
bool hasSchemeAndAuthority(std::string_view text)
{
    const size_t colon = text.find("://");
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0])))
        return false;
    return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
    });
}

// libcurl's reading of an absolute URL; nothing for other text, and when the
// network library cannot be loaded (which is said).
std::optional<HttpBackend::UrlParts> parsed(std::string_view text)
{
    if (!hasSchemeAndAuthority(text) || !isWellFormed(text))
        return std::nullopt;
    try {
        return HttpClient::backend().parseUrl(text);
    } catch (const HttpError &failure) {
        Console::log("Url", failure.what());
        return std::nullopt;
    }
}

} // namespace

std::optional<Parts> parse(std::string_view text)
{
    const std::optional<HttpBackend::UrlParts> url = parsed(text);
    if (!url || !url->host || url->host->empty())
        return std::nullopt;
    Parts parts;
    parts.scheme = lowerCase(url->scheme);
    parts.host = *url->host;
    if (url->port)
        parts.port = std::stoi(*url->port);
    return parts;
}

std::optional<std::string> origin(std::string_view text)
{
    const std::optional<HttpBackend::UrlParts> url = parsed(text);
    if (!url || !url->host || !url->portOrDefault || url->host->empty())
        return std::nullopt;
    const std::string lowerScheme = lowerCase(url->scheme);
    if (lowerScheme != "http" && lowerScheme != "https")
        return std::nullopt;
    return lowerScheme + "://" + lowerCase(*url->host) + ":" + *url->portOrDefault;
}

bool isWellFormed(std::string_view text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
                return false;
            i += 2;
            continue;
        }
        if (!isUnreserved(c) && !isSubDelimiter(c) && !isGeneralDelimiter(c))
            return false;
    }
    return true;
}

std::string encodePath(std::string_view path)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(path.size());
    for (const char raw : path) {
        const auto c = static_cast<unsigned char>(raw);
        if (isUnreserved(c) || isSubDelimiter(c) || c == ':' || c == '@' || c == '/') {
            encoded.push_back(raw);
        } else {
            encoded.push_back('%');
            encoded.push_back(hex[c >> 4]);
            encoded.push_back(hex[c & 0x0F]);
        }
    }
    return encoded;
}

} // namespace Url
