#include "Platform/Core/PlatformError.h"

PlatformError::PlatformError(std::string_view domain, long code, const std::string &description,
                             std::shared_ptr<const PlatformError> underlying)
    : std::runtime_error(description), m_domain(domain), m_code(code), m_underlying(std::move(underlying))
{
}

FailureCause PlatformError::causeOfHttpStatus(long status) noexcept
{
    switch (status) {
    case 401:
    case 403:
    case 404:
    case 410:
        return FailureCause::content;
    default:
        return FailureCause::remote;
    }
}

FailureCause PlatformError::failureCause() const noexcept
{
    if (m_domain == fileDomain)
        return m_code == userCancelled ? FailureCause::cancelled : FailureCause::content;
    if (m_domain == urlLoadingDomain && m_code == urlLoadingCancelled)
        return FailureCause::cancelled;
    if (m_domain == httpDomain)
        return causeOfHttpStatus(m_code);
    return FailureCause::remote;
}
