#include "Sonexa/ModelRegistry.h"

#include "Platform/Services/ModelHubRules.h"
#include "Platform/Services/Url.h"
#include "Sonexa/Shared/AppLogger.h"

#include <cstdlib>
#include <mutex>

#ifndef LUMORA_MODEL_HUB_URL_DEFAULT
#error "LUMORA_MODEL_HUB_URL_DEFAULT must name the public model hub"
#endif

namespace {

const AppLogger &logger()
{
    static const AppLogger instance("ModelRegistry");
    return instance;
}

std::mutex &customBaseLock()
{
    static std::mutex lock;
    return lock;
}

std::optional<std::string> &customBase()
{
    static std::optional<std::string> base; // guarded by customBaseLock()
    return base;
}

std::optional<std::string> environmentValue(const char *name)
{
    const char *value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

std::string checkedURL(std::string text)
{
    if (!Url::isWellFormed(text))
        throw ModelRegistry::Error::invalidURL(text);
    return text;
}

std::optional<ModelRegistry::ProxyEndpoint> parseProxy(const std::string &value, const std::string &type)
{
    const std::optional<Url::Parts> parts = Url::parse(value);
    if (!parts || parts->host.empty() || !parts->port) {
        logger().warning("Invalid " + type + " proxy URL: " + value);
        return std::nullopt;
    }
    logger().info("Configured " + type + " proxy: " + parts->host + ":" + std::to_string(*parts->port));
    return ModelRegistry::ProxyEndpoint{parts->host, *parts->port};
}

} // namespace

ModelRegistry::Error::Error(Kind kind, std::string text)
    : CausedError("Invalid URL construction: " + text, FailureCause::content), m_kind(kind), m_text(std::move(text))
{
}

ModelRegistry::Error ModelRegistry::Error::invalidURL(const std::string &text)
{
    return Error(Kind::invalidURL, text);
}

std::string ModelRegistry::baseURL()
{
    {
        std::lock_guard guard(customBaseLock());
        if (customBase())
            return *customBase();
    }
    return ModelHubRules::endpoint(publicHubURL());
}

void ModelRegistry::setBaseURL(std::optional<std::string> url)
{
    std::lock_guard guard(customBaseLock());
    customBase() = std::move(url);
}

std::string ModelRegistry::publicHubURL()
{
    return LUMORA_MODEL_HUB_URL_DEFAULT;
}

std::string ModelRegistry::apiModels(const std::string &repo, const std::string &path)
{
    return checkedURL(baseURL() + "/api/models/" + repo + "/" + path);
}

std::string ModelRegistry::apiDatasets(const std::string &repo, const std::string &path)
{
    return checkedURL(baseURL() + "/api/datasets/" + repo + "/" + path);
}

std::string ModelRegistry::resolveModel(const std::string &repo, const std::string &path)
{
    return checkedURL(baseURL() + "/" + repo + "/resolve/main/" + path);
}

std::string ModelRegistry::resolveDataset(const std::string &repo, const std::string &path)
{
    return checkedURL(baseURL() + "/datasets/" + repo + "/resolve/main/" + path);
}

std::string ModelRegistry::resolveDatasetBase(const std::string &repo)
{
    return baseURL() + "/datasets/" + repo + "/resolve/main";
}

std::optional<ModelRegistry::ProxySettings> ModelRegistry::configureProxySettings()
{
    ProxySettings settings;
    if (auto value = environmentValue("https_proxy"))
        settings.https = parseProxy(*value, "HTTPS");
    if (auto value = environmentValue("http_proxy"))
        settings.http = parseProxy(*value, "HTTP");
    if (!settings.https && !settings.http)
        return std::nullopt;
    return settings;
}
