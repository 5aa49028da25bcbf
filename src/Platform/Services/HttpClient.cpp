#include "Platform/Services/HttpClient.h"

#include "Platform/Core/BackendModule.h"
#include "Platform/Services/HttpBackend.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace {

std::string environmentValue(const char *name)
{
    const char *value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

bool startsWithCaseless(const std::string &text, const std::string &prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    }
    return true;
}

} // namespace

const HttpBackend &HttpClient::backend()
{
    return requireModuleBackend<HttpError, HttpBackend>(LUMORA_HTTP_MODULE, httpBackendEntryName, "the network library");
}

HttpClient::ResponseHead HttpClient::stream(const Request &request, const StreamHandler &handler)
{
    return backend().stream(request, handler);
}

HttpClient::Response HttpClient::send(const Request &request)
{
    Response response;
    StreamHandler collect;
    collect.onBody = [&response, limit = request.maxBodySize](std::string_view bytes) {
        if (limit > 0 && bytes.size() > limit - std::min(limit, response.body.size()))
            throw HttpError("The answer is longer than the " + std::to_string(limit) + " bytes allowed for it");
        response.body.append(bytes);
    };
    ResponseHead head = stream(request, collect);
    response.statusCode = head.statusCode;
    response.headers = std::move(head.headers);
    return response;
}

HttpClient::ProxySetting HttpClient::sessionProxyFor(const std::string &url)
{
    // Lowercase names only for http: a CGI-style "HTTP_PROXY" can come from a request header.
    ProxySetting setting;
    if (startsWithCaseless(url, "https://")) {
        setting.proxy = environmentValue("https_proxy");
        if (setting.proxy.empty())
            setting.proxy = environmentValue("HTTPS_PROXY");
    } else if (startsWithCaseless(url, "http://")) {
        setting.proxy = environmentValue("http_proxy");
    }
    if (setting.proxy.empty())
        setting.proxy = environmentValue("all_proxy");
    if (setting.proxy.empty())
        setting.proxy = environmentValue("ALL_PROXY");
    setting.noProxy = environmentValue("no_proxy");
    if (setting.noProxy.empty())
        setting.noProxy = environmentValue("NO_PROXY");
    return setting;
}
