#pragma once

#include "Platform/StopSignal.h"

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// A failed exchange: no connection, a time-out, a reply that is not HTTP.
class HttpError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// One blocking HTTP(S) exchange over libcurl. Call it off the main thread.
// Only http and https are spoken, also across redirects. The proxy is always
// set from the request, so curl never picks one from the environment by itself.
class HttpClient
{
public:
    struct Request
    {
        std::string method = "GET";
        std::string url;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::chrono::milliseconds timeout = std::chrono::seconds(60);
        // "" = a direct connection.
        std::string proxy;
        // Comma-separated hosts reached directly even when a proxy is set.
        std::string noProxy;
        // When given and requested, the exchange is abandoned (within about a
        // second) and send() throws HttpError.
        const StopSignal *cancel = nullptr;
        // When above 0, an answer body longer than this many bytes is not read on:
        // send() throws HttpError.
        std::size_t maxBodySize = 0;
    };

    struct Response
    {
        long statusCode = 0;
        std::string body;
    };

    // Throws HttpError when no HTTP answer came back; any status code is an answer.
    static Response send(const Request &request);

    // The proxy the user's session names for `url` ("https_proxy" for https,
    // "http_proxy" for http, then "all_proxy"), and "no_proxy"; empty when unset.
    struct ProxySetting
    {
        std::string proxy;
        std::string noProxy;
    };
    static ProxySetting sessionProxyFor(const std::string &url);
};
