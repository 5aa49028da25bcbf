#include "App/BackendClient.h"

#include "Platform/Services/HttpClient.h"

#include <cstdlib>

const BackendClient &BackendClient::shared()
{
    static const BackendClient instance{configuredBaseURL()};
    return instance;
}

std::string BackendClient::configuredBaseURL()
{
    const char *override = std::getenv("LUMORA_CONFIG_URL");
    if (override && *override)
        return override;
    return LUMORA_CONFIG_URL_DEFAULT;
}

std::string BackendClient::addressFor(const std::string &path) const
{
    std::string base = baseURL;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    size_t start = 0;
    while (start < path.size() && path[start] == '/')
        ++start;
    return base + "/" + path.substr(start);
}

nlohmann::json BackendClient::post(const std::string &path, const nlohmann::json &body, const StopSignal *cancel) const
{
    HttpClient::Request request;
    request.method = "POST";
    request.url = addressFor(path);
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body.dump();
    request.timeout = timeout;
    request.cancel = cancel;
    request.maxBodySize = maxAnswerSize;
    const HttpClient::ProxySetting proxy = HttpClient::sessionProxyFor(request.url);
    request.proxy = proxy.proxy;
    request.noProxy = proxy.noProxy;

    const HttpClient::Response response = HttpClient::send(request);
    nlohmann::json parsed = nlohmann::json::parse(response.body);
    nlohmann::json answer = parsed.is_object() ? std::move(parsed) : nlohmann::json::object();
    answer["_httpStatus"] = response.statusCode;
    return answer;
}
