#pragma once

#include "Platform/Core/PlatformError.h"
#include "Platform/Core/StopSignal.h"
#include "Platform/Services/HttpHeaders.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A failed exchange: no connection, a time-out, a cut body, a reply that is not
// HTTP, a cancellation. Its domain is PlatformError::urlLoadingDomain and its
// code one of Code; the cause libcurl reported, when there is one, is linked as
// the underlying error (domain PlatformError::curlDomain, libcurl's code). Its
// cause is the remote's, or the cancelled one for a cancellation.
class HttpError : public PlatformError
{
public:
    enum Code : long {
        unknown = -1,
        cancelled = urlLoadingCancelled,
        badURL = -1000,
        timedOut = -1001,
        unsupportedURL = -1002,
        cannotFindHost = -1003,
        cannotConnectToHost = -1004,
        networkConnectionLost = -1005,
        httpTooManyRedirects = -1007,
        badServerResponse = -1011,
        secureConnectionFailed = -1200,
    };

    // An error of the code `unknown` with that description.
    explicit HttpError(const std::string &description);
    HttpError(Code code, const std::string &description, std::shared_ptr<const PlatformError> underlying = nullptr);

    // The error of a transfer given up because its caller asked to stop.
    static HttpError makeCancelled();

    // Whether any byte of an answer (a status line, of the final answer or of
    // a redirect on the way) had arrived before the exchange failed: a time-out
    // or a lost connection then came from a server that was reached.
    bool answerBegan() const noexcept { return m_answerBegan; }
    void setAnswerBegan(bool began) noexcept { m_answerBegan = began; }

private:
    bool m_answerBegan = false;
};

class HttpBackend;

// Blocking HTTP(S) exchanges over libcurl, which a module of ours brings in
// with the first exchange (a module that cannot be loaded fails the exchange
// with HttpError::unknown, in the loader's words). Call them off the main thread.
// Only http and https are spoken, also across redirects, which are followed
// unless the request refuses them; headers the caller set for authorisation are
// not sent on to another host, port or scheme. The proxy is always set from the request, so curl never
// picks one from the environment by itself.
class HttpClient
{
public:
    // Whether a 3xx answer with a Location is followed or is itself the answer.
    enum class Redirects { follow, refuse };

    struct Request
    {
        std::string method = "GET";
        std::string url;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        // A cap on the whole exchange; zero means none.
        std::chrono::milliseconds timeout = std::chrono::seconds(60);
        // The exchange fails with HttpError::timedOut when no byte has moved
        // for this long; zero means no such limit.
        std::chrono::milliseconds idleTimeout = std::chrono::milliseconds(0);
        // "" = a direct connection.
        std::string proxy;
        // Comma-separated hosts reached directly even when a proxy is set.
        std::string noProxy;
        // When given and requested, the exchange is abandoned within 100 ms and
        // throws HttpError::cancelled.
        const StopSignal *cancel = nullptr;
        // When given, called with the bytes of heads and bodies received so
        // far, between rounds of the exchange (at least every 50 ms while it
        // runs): an exception it throws abandons the exchange, and send() or
        // stream() throws it.
        std::function<void(std::int64_t bytesReceived)> progressCheck;
        // When above 0, an answer body longer than this many bytes is not read on:
        // send() throws HttpError.
        std::size_t maxBodySize = 0;
        // `refuse` keeps the exchange on this one address: a redirect comes back
        // as the answer, with its status, and nothing is sent to its Location.
        Redirects redirects = Redirects::follow;
    };

    // The status line and header fields of the final answer.
    struct ResponseHead
    {
        long statusCode = 0;
        HttpHeaders headers;
    };

    struct Response
    {
        long statusCode = 0;
        std::string body;
        HttpHeaders headers;
    };

    // Throws HttpError when no HTTP answer came back; any status code is an answer.
    static Response send(const Request &request);

    // What a streamed exchange hands to its caller as it arrives. Both run on
    // the calling thread; an exception thrown by either abandons the exchange
    // and stream() throws it in place of any transfer error.
    struct StreamHandler
    {
        // Once, when the final answer's head has arrived (interim answers and
        // redirects that are followed are not reported).
        std::function<void(const ResponseHead &head)> onResponse;
        // Each piece of the final answer's body, in order, never held whole.
        std::function<void(std::string_view bytes)> onBody;
    };

    // Sends the request and streams the answer to `handler`; returns the final
    // answer's head once its body has been delivered completely. Throws
    // HttpError when the exchange fails (a body cut short is
    // networkConnectionLost) and whatever a handler throws.
    static ResponseHead stream(const Request &request, const StreamHandler &handler);

    // The proxy the user's session names for `url` ("https_proxy" for https,
    // "http_proxy" for http, then "all_proxy"), and "no_proxy"; empty when unset.
    struct ProxySetting
    {
        std::string proxy;
        std::string noProxy;
    };
    static ProxySetting sessionProxyFor(const std::string &url);

    // The module that speaks HTTP, opened by the first call; throws HttpError
    // when it cannot be loaded. (Url reads URLs with it too.)
    static const HttpBackend &backend();
};
