#pragma once

#include "Platform/Core/FailureCause.h"

#include <optional>
#include <stdexcept>
#include <string>

// Where the model hub is and how its addresses are formed, and the proxies
// hub traffic goes through.
class ModelRegistry
{
public:
    // A base address, identifier or path that together form no URL: the
    // content's (a setting or a listed name), the same at every try.
    class Error : public CausedError
    {
    public:
        enum class Kind { invalidURL };
        static Error invalidURL(const std::string &text);

        Kind kind() const { return m_kind; }
        // The text that forms no URL.
        const std::string &text() const { return m_text; }

    private:
        Error(Kind kind, std::string text);
        Kind m_kind;
        std::string m_text;
    };

    // The hub's base address: the one assigned with setBaseURL(), else the
    // value of REGISTRY_URL, else of MODEL_REGISTRY_URL (a variable that is
    // set counts even when empty; values are used as they are), else the
    // public hub's address. The environment is read on every call.
    static std::string baseURL();
    // Assigns the base address for the whole process; none returns to the environment.
    static void setBaseURL(std::optional<std::string> url);
    // The public hub's address, without a trailing slash.
    static std::string publicHubURL();

    // The URL forms of the hub. Identifier and path are inserted unchanged;
    // callers encode paths. Each throws Error::invalidURL with the whole text
    // when the text is not a well-formed URL.
    static std::string apiModels(const std::string &repo, const std::string &path);
    static std::string apiDatasets(const std::string &repo, const std::string &path);
    static std::string resolveModel(const std::string &repo, const std::string &path);
    static std::string resolveDataset(const std::string &repo, const std::string &path);
    static std::string resolveDatasetBase(const std::string &repo);

    // A proxy server for one kind of traffic.
    struct ProxyEndpoint
    {
        std::string host;
        int port = 0;
        friend bool operator==(const ProxyEndpoint &, const ProxyEndpoint &) = default;
    };
    // The proxies for https and for http traffic; an absent entry means a
    // direct connection for that kind.
    struct ProxySettings
    {
        std::optional<ProxyEndpoint> https;
        std::optional<ProxyEndpoint> http;
        friend bool operator==(const ProxySettings &, const ProxySettings &) = default;
    };

    // The proxies named by the lower-case variables https_proxy and
    // http_proxy, each of which must be a URL with a host and an explicit port
    // (else a warning and no entry for that kind); none when neither gives one.
    static std::optional<ProxySettings> configureProxySettings();
};
