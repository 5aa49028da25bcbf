#include "Platform/Url.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace Url {
namespace {

struct UrlDeleter
{
    void operator()(CURLU *url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter
{
    void operator()(char *text) const { curl_free(text); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> part(CURLU *url, CURLUPart which, unsigned flags = 0)
{
    char *raw = nullptr;
    if (curl_url_get(url, which, &raw, flags) != CURLUE_OK || !raw)
        return std::nullopt;
    std::unique_ptr<char, CurlTextDeleter> owned(raw);
    return std::string(owned.get());
}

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

UrlHandle parsed(std::string_view text)
{
    if (!hasSchemeAndAuthority(text) || !isWellFormed(text))
        return nullptr;
    UrlHandle url(curl_url());
    if (!url)
        return nullptr;
    const std::string copy(text);
    if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return nullptr;
    return url;
}

} // namespace

std::optional<Parts> parse(std::string_view text)
{
    const UrlHandle url = parsed(text);
    if (!url)
        return std::nullopt;
    Parts parts;
    auto scheme = part(url.get(), CURLUPART_SCHEME);
    auto host = part(url.get(), CURLUPART_HOST);
    if (!scheme || !host || host->empty())
        return std::nullopt;
    parts.scheme = lowerCase(*scheme);
    parts.host = *host;
    if (const auto port = part(url.get(), CURLUPART_PORT))
        parts.port = std::stoi(*port);
    return parts;
}

std::optional<std::string> origin(std::string_view text)
{
    const UrlHandle url = parsed(text);
    if (!url)
        return std::nullopt;
    const auto scheme = part(url.get(), CURLUPART_SCHEME);
    const auto host = part(url.get(), CURLUPART_HOST);
    const auto port = part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port || host->empty())
        return std::nullopt;
    const std::string lowerScheme = lowerCase(*scheme);
    if (lowerScheme != "http" && lowerScheme != "https")
        return std::nullopt;
    return lowerScheme + "://" + lowerCase(*host) + ":" + *port;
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
