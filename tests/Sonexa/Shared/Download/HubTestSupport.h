#pragma once

#include "Sonexa/ModelRegistry.h"
#include "Sonexa/Shared/Download/HFClient.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

// Sets environment variables for its lifetime and puts the old values back.
class ScopedEnvironment
{
public:
    ScopedEnvironment() = default;
    ScopedEnvironment(const ScopedEnvironment &) = delete;
    ScopedEnvironment &operator=(const ScopedEnvironment &) = delete;
    ~ScopedEnvironment()
    {
        for (const auto &[name, value] : m_saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

    void set(const std::string &name, const std::string &value)
    {
        save(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string &name)
    {
        save(name);
        ::unsetenv(name.c_str());
    }

private:
    void save(const std::string &name)
    {
        if (m_saved.contains(name))
            return;
        const char *value = std::getenv(name.c_str());
        m_saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }

    std::map<std::string, std::optional<std::string>> m_saved;
};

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
