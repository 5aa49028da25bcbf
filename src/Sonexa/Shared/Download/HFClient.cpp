#include "Sonexa/Shared/Download/HFClient.h"

#include "Platform/Services/ModelHubResponse.h"
#include "Platform/Services/ModelHubRules.h"
#include "Platform/Services/ProgressWatch.h"
#include "Sonexa/ModelRegistry.h"
#include "Sonexa/Shared/Download/DownloadError.h"

#include <atomic>

namespace HFClient {
namespace {

std::atomic<bool> &offlineSwitch()
{
    static std::atomic<bool> offline{false};
    return offline;
}

} // namespace

const HubSession &session()
{
    static const HubSession shared = HubSession::fromEnvironment();
    return shared;
}

bool offlineMode()
{
    return offlineSwitch().load();
}

void setOfflineMode(bool offline)
{
    offlineSwitch().store(offline);
}

std::optional<std::string> huggingFaceToken()
{
    return ModelHubRules::tokenFromEnvironment();
}

HttpClient::Request makeRequest(const std::string &url, const DownloadContext &context)
{
    HttpClient::Request request;
    request.method = "GET";
    request.url = url;
    request.timeout = std::chrono::milliseconds(0);
    request.idleTimeout = requestIdleTimeout;
    request.cancel = context.cancel;
    if (const auto token = huggingFaceToken(); token && ModelHubRules::mayCarryToken(url, ModelRegistry::baseURL()))
        request.headers.emplace_back("Authorization", "Bearer " + *token);
    ProgressWatch::watch(context.progress, request, [watch = context.progress.get()] {
        throw DownloadError::tooSlow(watch->shortfall());
    });
    return request;
}

std::optional<std::string> nextPageURL(const HttpHeaders &headers)
{
    return ModelHubResponse::nextPageURL(headers);
}

bool looksLikeHTML(std::string_view bytes)
{
    return ModelHubResponse::looksLikeHTML(bytes);
}

void validateJSONResponse(std::string_view bytes, const std::string &path)
{
    if (const std::optional<std::string> snippet = ModelHubResponse::htmlSnippet(bytes))
        throw DownloadError::htmlErrorResponse(path, *snippet);
}

std::optional<double> retryAfter(const HttpHeaders &headers, Clock::SystemTime now)
{
    return ModelHubResponse::retryAfter(headers, now);
}

} // namespace HFClient
