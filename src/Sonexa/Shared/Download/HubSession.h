#pragma once

#include "Platform/Services/HttpClient.h"
#include "Sonexa/ModelRegistry.h"

#include <optional>

// What every exchange of one hub session shares: the proxies, read once when
// the session is made. A request goes through the HTTPS entry when its address
// is https, through the HTTP entry when it is http, and directly otherwise;
// the environment's own proxy variables never reach libcurl.
struct HubSession
{
    std::optional<ModelRegistry::ProxySettings> proxies;

    // A session with the proxies configureProxySettings() reads now.
    static HubSession fromEnvironment();

    // Sets the request's proxy as described above.
    void apply(HttpClient::Request &request) const;
};
