#pragma once

// HttpClient's and Url's interface to the module that holds libcurl (and,
// through it, the TLS, Kerberos, LDAP and SSH libraries it brings). Only the
// remote services speak HTTP: the configuration check, the model hub and the
// meeting analysis. The module loads with the first exchange or URL parsed.

#include "Platform/Services/HttpClient.h"

#include <optional>
#include <string>
#include <string_view>

class HttpBackend
{
public:
    // What HttpClient::stream documents.
    virtual HttpClient::ResponseHead stream(const HttpClient::Request &request,
                                            const HttpClient::StreamHandler &handler) const = 0;

    // The parts of an absolute URL as libcurl reads them, as written (any
    // scheme); nothing when it refuses the text.
    struct UrlParts
    {
        std::string scheme;
        std::optional<std::string> host;
        // Only when the text names one.
        std::optional<std::string> port;
        // The written port, else the scheme's default when libcurl knows it.
        std::optional<std::string> portOrDefault;
    };
    virtual std::optional<UrlParts> parseUrl(std::string_view text) const = 0;

protected:
    ~HttpBackend() = default;
};

// The module's one export: a function that returns its backend, which lives
// as long as the process.
inline constexpr const char *httpBackendEntryName = "lumoraHttpBackend";
