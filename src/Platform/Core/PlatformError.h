#pragma once

#include "Platform/Core/FailureCause.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

// An error as the platform layers report it: a domain, a code within that
// domain, a readable description and, when one caused it, the error below it.
// Callers classify failures by domain and code and walk the chain of causes;
// the description is what a user or a log line sees.
//
// Its cause comes from its domain and code: a file's the content's, a
// remote service's (a transfer, an HTTP answer, libcurl's code, another
// service's domain) the remote's, a stop asked for the cancelled one.
class PlatformError : public std::runtime_error, public CausedFailure
{
public:
    // Network transfers (see HttpError for the codes).
    static constexpr std::string_view urlLoadingDomain = "URLLoading";
    // An HTTP answer whose status the caller treats as a failure; the code is the status.
    static constexpr std::string_view httpDomain = "HTTP";
    // File-system operations, with the codes below.
    static constexpr std::string_view fileDomain = "File";
    // libcurl's own result codes, kept as the cause of a URL-loading error.
    static constexpr std::string_view curlDomain = "curl";

    // Codes of the file domain.
    static constexpr long fileNoSuchFile = 4;
    static constexpr long fileReadCorruptFile = 259;
    static constexpr long userCancelled = 3072;
    // The code of the URL-loading domain for a transfer given up because its
    // caller asked to stop.
    static constexpr long urlLoadingCancelled = -999;

    PlatformError(std::string_view domain, long code, const std::string &description,
                  std::shared_ptr<const PlatformError> underlying = nullptr);

    const std::string &domain() const noexcept { return m_domain; }
    long code() const noexcept { return m_code; }
    std::string description() const { return what(); }

    // The error that caused this one, or null.
    const std::shared_ptr<const PlatformError> &underlying() const noexcept { return m_underlying; }
    void setUnderlying(std::shared_ptr<const PlatformError> underlying) { m_underlying = std::move(underlying); }

    // The file an error of the file domain is about; empty otherwise.
    const std::string &filePath() const noexcept { return m_filePath; }
    void setFilePath(std::string path) { m_filePath = std::move(path); }

    bool is(std::string_view domain, long code) const noexcept { return m_domain == domain && m_code == code; }

    FailureCause failureCause() const noexcept override;
    // The cause of an HTTP answer's status that counts as a failure: the
    // content's for one that refuses the request for good (401, 403, 404,
    // 410: the service does not have it, or not for us, and asking again
    // does not mend it); the remote's for any other (a server's error, too
    // many requests, a timeout), which may pass.
    static FailureCause causeOfHttpStatus(long status) noexcept;

private:
    std::string m_domain;
    long m_code = 0;
    std::shared_ptr<const PlatformError> m_underlying;
    std::string m_filePath;
};
