#include "Platform/Services/HttpBackend.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

namespace {

struct EasyDeleter
{
    void operator()(CURL *handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter
{
    void operator()(CURLM *handle) const { curl_multi_cleanup(handle); }
};
struct ListDeleter
{
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};

// Bodies arrive in pieces of up to this size: large model files then take
// fewer calls into the handler and fewer writes.
constexpr long receiveBufferBytes = 256 * 1024;

// How often a running transfer looks at its cancellation and idle clock while
// the network is quiet; bytes that arrive wake it at once.
constexpr int quietPollMilliseconds = 50;

void initialiseCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

void check(CURLcode code, const char *what)
{
    if (code != CURLE_OK)
        throw HttpError(HttpError::badURL, std::string(what) + ": " + curl_easy_strerror(code));
}

// One exchange as its answer arrives. The heads of interim answers and of
// redirects that curl follows are read and dropped, so that the handler sees
// only the final answer.
struct Transfer
{
    const HttpClient::StreamHandler &handler;
    long status = 0;
    HttpHeaders headers;
    std::optional<HttpClient::ResponseHead> finalHead;
    std::exception_ptr handlerError;
    bool followsRedirects = true;
    // Bytes of heads and bodies seen so far, for the idle clock.
    curl_off_t bytesSeen = 0;
    // A byte of an answer's head has arrived.
    bool answerBegan = false;
};

long statusOfLine(std::string_view line)
{
    // "HTTP/1.1 206 Partial Content", "HTTP/2 200"
    const size_t space = line.find(' ');
    if (space == std::string_view::npos)
        return 0;
    long status = 0;
    for (size_t i = space + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
        status = status * 10 + (line[i] - '0');
    return status;
}

size_t onHeaderLine(char *data, size_t size, size_t count, void *target)
{
    auto &transfer = *static_cast<Transfer *>(target);
    const size_t length = size * count;
    transfer.bytesSeen += static_cast<curl_off_t>(length);
    transfer.answerBegan = true;
    // Trailer fields after the final body change nothing.
    if (transfer.finalHead)
        return length;
    const std::string_view line = trimmed(std::string_view(data, length));
    if (line.starts_with("HTTP/")) {
        transfer.status = statusOfLine(line);
        transfer.headers = HttpHeaders();
        return length;
    }
    if (!line.empty()) {
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos)
            transfer.headers.add(std::string(trimmed(line.substr(0, colon))),
                                 std::string(trimmed(line.substr(colon + 1))));
        return length;
    }
    // The blank line that ends a head.
    const bool interim = transfer.status >= 100 && transfer.status < 200;
    const bool followed = transfer.followsRedirects && transfer.status >= 300 && transfer.status < 400 && transfer.headers.contains("Location");
    if (interim || followed || transfer.status == 0)
        return length;
    transfer.finalHead = HttpClient::ResponseHead{transfer.status, std::move(transfer.headers)};
    if (transfer.handler.onResponse) {
        try {
            transfer.handler.onResponse(*transfer.finalHead);
        } catch (...) {
            transfer.handlerError = std::current_exception();
            return 0;
        }
    }
    return length;
}

size_t onBodyBytes(char *data, size_t size, size_t count, void *target)
{
    auto &transfer = *static_cast<Transfer *>(target);
    const size_t length = size * count;
    transfer.bytesSeen += static_cast<curl_off_t>(length);
    // The body of a redirect that is followed.
    if (!transfer.finalHead)
        return length;
    if (transfer.handler.onBody) {
        try {
            transfer.handler.onBody(std::string_view(data, length));
        } catch (...) {
            transfer.handlerError = std::current_exception();
            return length == 0 ? 1 : 0;
        }
    }
    return length;
}

HttpError errorFor(CURLcode code, const char *detail)
{
    auto cause = std::make_shared<const PlatformError>(PlatformError::curlDomain, static_cast<long>(code),
                                                       detail && *detail ? detail : curl_easy_strerror(code));
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return HttpError(HttpError::timedOut, "The request timed out.", cause);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return HttpError(HttpError::cannotFindHost, "A server with the specified hostname could not be found.", cause);
    case CURLE_COULDNT_CONNECT:
        return HttpError(HttpError::cannotConnectToHost, "Could not connect to the server.", cause);
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
        return HttpError(HttpError::networkConnectionLost, "The network connection was lost.", cause);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
        return HttpError(HttpError::secureConnectionFailed,
                         "An SSL error has occurred and a secure connection to the server cannot be made.", cause);
    case CURLE_URL_MALFORMAT:
        return HttpError(HttpError::badURL, "The address is not a valid URL.", cause);
    case CURLE_UNSUPPORTED_PROTOCOL:
        return HttpError(HttpError::unsupportedURL, "The address uses an unsupported protocol.", cause);
    case CURLE_TOO_MANY_REDIRECTS:
        return HttpError(HttpError::httpTooManyRedirects, "Too many HTTP redirects.", cause);
    case CURLE_WEIRD_SERVER_REPLY:
        return HttpError(HttpError::badServerResponse, "The server's reply is not an HTTP answer.", cause);
    default:
        return HttpError(HttpError::unknown, cause->description(), cause);
    }
}

// Removes the transfer from its multi handle however the loop ends.
struct Attachment
{
    CURLM *multi;
    CURL *easy;
    ~Attachment() { curl_multi_remove_handle(multi, easy); }
};

enum class Ending { finished, cancelled, idle };

// Drives the transfer to its end, looking at the cancellation and the idle
// clock between rounds; the transfer's result code when it finished.
Ending run(CURL *curl, const HttpClient::Request &request, const Transfer &transfer, CURLcode &result)
{
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi)
        throw HttpError(HttpError::unknown, "Could not create an HTTP session");
    if (curl_multi_add_handle(multi.get(), curl) != CURLM_OK)
        throw HttpError(HttpError::unknown, "Could not start the HTTP exchange");
    const Attachment attachment{multi.get(), curl};

    using SteadyClock = std::chrono::steady_clock;
    SteadyClock::time_point lastActivity = SteadyClock::now();
    curl_off_t lastCount = 0;
    for (;;) {
        int running = 0;
        const CURLMcode code = curl_multi_perform(multi.get(), &running);
        if (code != CURLM_OK)
            throw HttpError(HttpError::unknown, curl_multi_strerror(code));
        if (running == 0)
            break;
        if (request.cancel && request.cancel->isRequested())
            return Ending::cancelled;
        if (request.progressCheck)
            request.progressCheck(static_cast<std::int64_t>(transfer.bytesSeen));
        if (request.idleTimeout.count() > 0) {
            curl_off_t uploaded = 0;
            curl_easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &uploaded);
            const curl_off_t count = transfer.bytesSeen + uploaded;
            const auto now = SteadyClock::now();
            if (count != lastCount) {
                lastCount = count;
                lastActivity = now;
            } else if (now - lastActivity >= request.idleTimeout) {
                return Ending::idle;
            }
        }
        curl_multi_poll(multi.get(), nullptr, 0, quietPollMilliseconds, nullptr);
    }
    int queued = 0;
    result = CURLE_OK;
    while (CURLMsg *message = curl_multi_info_read(multi.get(), &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == curl)
            result = message->data.result;
    }
    return Ending::finished;
}

HttpClient::ResponseHead streamExchange(const HttpClient::Request &request, const HttpClient::StreamHandler &handler)
{
    initialiseCurlOnce();
    std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    if (!handle)
        throw HttpError(HttpError::unknown, "Could not create an HTTP session");
    CURL *curl = handle.get();

    std::unique_ptr<curl_slist, ListDeleter> headers;
    for (const auto &[name, value] : request.headers) {
        curl_slist *extended = curl_slist_append(headers.get(), (name + ": " + value).c_str());
        if (!extended)
            throw HttpError(HttpError::unknown, "Could not build the request headers");
        headers.release();
        headers.reset(extended);
    }

    Transfer transfer{handler};
    transfer.followsRedirects = request.redirects == HttpClient::Redirects::follow;
    char errorText[CURL_ERROR_SIZE] = {};
    check(curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str()), "Bad address");
    check(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https"), "Bad protocol list");
    check(curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"), "Bad protocol list");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, transfer.followsRedirects ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_PROXY, request.proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, request.noProxy.c_str());
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, receiveBufferBytes);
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
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeaderLine);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBodyBytes);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);

    CURLcode result = CURLE_OK;
    const Ending ending = run(curl, request, transfer, result);
    if (transfer.handlerError)
        std::rethrow_exception(transfer.handlerError);
    if (ending == Ending::cancelled)
        throw HttpError::makeCancelled();
    const auto failed = [&transfer](HttpError error) {
        error.setAnswerBegan(transfer.answerBegan);
        return error;
    };
    if (ending == Ending::idle)
        throw failed(HttpError(HttpError::timedOut, "The request timed out."));
    if (result != CURLE_OK)
        throw failed(errorFor(result, errorText));
    if (!transfer.finalHead)
        throw failed(HttpError(HttpError::badServerResponse, "The server's reply is not an HTTP answer"));
    return *transfer.finalHead;
}

struct UrlDeleter
{
    void operator()(CURLU *url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter
{
    void operator()(char *text) const { curl_free(text); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> urlPart(CURLU *url, CURLUPart which, unsigned flags = 0)
{
    char *raw = nullptr;
    if (curl_url_get(url, which, &raw, flags) != CURLUE_OK || !raw)
        return std::nullopt;
    std::unique_ptr<char, CurlTextDeleter> owned(raw);
    return std::string(owned.get());
}

class CurlHttpBackend final : public HttpBackend
{
public:
    HttpClient::ResponseHead stream(const HttpClient::Request &request,
                                    const HttpClient::StreamHandler &handler) const override
    {
        return streamExchange(request, handler);
    }

    std::optional<UrlParts> parseUrl(std::string_view text) const override
    {
        UrlHandle url(curl_url());
        if (!url)
            return std::nullopt;
        const std::string copy(text);
        if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
            return std::nullopt;
        std::optional<std::string> scheme = urlPart(url.get(), CURLUPART_SCHEME);
        if (!scheme)
            return std::nullopt;
        return UrlParts{*scheme, urlPart(url.get(), CURLUPART_HOST), urlPart(url.get(), CURLUPART_PORT),
                        urlPart(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)};
    }
};

} // namespace

extern "C" __attribute__((visibility("default"))) const HttpBackend *lumoraHttpBackend()
{
    static const CurlHttpBackend backend;
    return &backend;
}
