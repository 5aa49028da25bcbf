#include "Sonexa/Shared/Download/HubSession.h"

#include "Platform/Services/Url.h"

HubSession HubSession::fromEnvironment()
{
    return HubSession{ModelRegistry::configureProxySettings()};
}

void HubSession::apply(HttpClient::Request &request) const
{
    request.proxy.clear();
    request.noProxy.clear();
    if (!proxies)
        return;
    const std::optional<Url::Parts> target = Url::parse(request.url);
    if (!target)
        return;
    std::optional<ModelRegistry::ProxyEndpoint> entry;
    if (target->scheme == "https")
        entry = proxies->https;
    else if (target->scheme == "http")
        entry = proxies->http;
    if (entry)
        request.proxy = "http://" + entry->host + ":" + std::to_string(entry->port);
}
