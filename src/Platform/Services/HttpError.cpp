#include "Platform/Services/HttpClient.h"

HttpError::HttpError(const std::string &description) : HttpError(unknown, description) {}

HttpError::HttpError(Code code, const std::string &description, std::shared_ptr<const PlatformError> underlying)
    : PlatformError(urlLoadingDomain, code, description, std::move(underlying))
{
}

HttpError HttpError::makeCancelled()
{
    return HttpError(cancelled, "cancelled");
}
