#include "Platform/HttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace {

struct EasyDeleter
{
    void operator()(CURL *handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter
{
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};

void initialiseCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Where an answer body goes, and how much of it may come.
struct BodySink
{
    std::string *body;
    std::size_t limit; // 0: no limit
};

size_t appendBody(char *data, size_t size, size_t count, void *target)
{
    auto *sink = static_cast<BodySink *>(target);
    // Taking fewer bytes than offered makes curl end the exchange with an error.
    if (sink->limit > 0 && size * count > sink->limit - std::min(sink->limit, sink->body->size()))
        return 0;
    sink->body->append(data, size * count);
    return size * count;
}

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

// Nonzero ends the exchange: the request's stop was asked for.
int abandonWhenCancelled(void *cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<const StopSignal *>(cancel)->isRequested() ? 1 : 0;
}

void check(CURLcode code, const char *what)
{
    if (code != CURLE_OK)
        throw HttpError(std::string(what) + ": " + curl_easy_strerror(code));
}

} // namespace

HttpClient::Response HttpClient::send(const Request &request)
{
    initialiseCurlOnce();
    std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    if (!handle)
        throw HttpError("Could not create an HTTP session");
    CURL *curl = handle.get();

    std::unique_ptr<curl_slist, ListDeleter> headers;
    for (const auto &[name, value] : request.headers) {
        curl_slist *extended = curl_slist_append(headers.get(), (name + ": " + value).c_str());
        if (!extended)
            throw HttpError("Could not build the request headers");
        headers.release();
        headers.reset(extended);
    }

    Response response;
    char errorText[CURL_ERROR_SIZE] = {};
    check(curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str()), "Bad address");
    check(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https"), "Bad protocol list");
    check(curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"), "Bad protocol list");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_PROXY, request.proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, request.noProxy.c_str());
    if (request.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
    } else if (request.method != "GET") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.method != "GET" && request.method != "HEAD") {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    }
    // Large bodies would otherwise wait for a "100 Continue" first.
    headers.reset(curl_slist_append(headers.release(), "Expect:"));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    BodySink sink{&response.body, request.maxBodySize};
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    if (request.cancel) {
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abandonWhenCancelled);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<StopSignal *>(request.cancel));
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }

    const CURLcode result = curl_easy_perform(curl);
    if (result == CURLE_WRITE_ERROR && request.maxBodySize > 0)
        throw HttpError("The answer is longer than " + std::to_string(request.maxBodySize) + " bytes");
    if (result != CURLE_OK)
        throw HttpError(errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(result)));
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.statusCode);
    if (response.statusCode <= 0)
        throw HttpError("The server's reply is not an HTTP answer");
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
