#pragma once

#include "Sonexa/ModelRegistry.h"
#include "Sonexa/Shared/Download/HFClient.h"
#include "Support/TestSupport.h"

#include <optional>
#include <string>

// A process whose hub settings come from nothing but the test: no address,
// token or proxy variables, no assigned base address, offline mode off.
class CleanHubEnvironment : public ScopedEnvironment
{
public:
    CleanHubEnvironment()
    {
        for (const char *name : {"REGISTRY_URL", "MODEL_REGISTRY_URL", "HF_TOKEN", "HUGGING_FACE_HUB_TOKEN",
                                 "HUGGINGFACEHUB_API_TOKEN", "https_proxy", "http_proxy", "HTTPS_PROXY", "HTTP_PROXY",
                                 "all_proxy", "ALL_PROXY"})
            unset(name);
        ModelRegistry::setBaseURL(std::nullopt);
        HFClient::setOfflineMode(false);
    }
    ~CleanHubEnvironment()
    {
        ModelRegistry::setBaseURL(std::nullopt);
        HFClient::setOfflineMode(false);
    }
};
