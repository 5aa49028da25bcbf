#include "Sonexa/Shared/Download/DownloadError.h"

DownloadError::DownloadError(Kind kind, const std::string &description) : std::runtime_error(description), m_kind(kind)
{
}

DownloadError DownloadError::rateLimited(int statusCode, const std::string &message)
{
    DownloadError error(Kind::rateLimited, "Hugging Face rate limit encountered: " + message);
    error.m_statusCode = statusCode;
    error.m_message = message;
    return error;
}

DownloadError DownloadError::downloadFailed(const std::string &path, std::shared_ptr<const PlatformError> underlying)
{
    const std::string cause = underlying ? underlying->description() : std::string();
    DownloadError error(Kind::downloadFailed, "Failed to download " + path + ": " + cause);
    error.m_path = path;
    error.m_underlying = std::move(underlying);
    return error;
}

DownloadError DownloadError::modelNotFound(const std::string &path)
{
    DownloadError error(Kind::modelNotFound, "Model file not found: " + path);
    error.m_path = path;
    return error;
}

DownloadError DownloadError::htmlErrorResponse(const std::string &path, const std::string &snippet)
{
    DownloadError error(Kind::htmlErrorResponse, "HuggingFace returned HTML instead of JSON for " + path +
                                                     " (rate limit or server issue): " + snippet);
    error.m_path = path;
    error.m_snippet = snippet;
    return error;
}

DownloadError DownloadError::invalidArtifact(const std::string &path, const std::string &reason)
{
    DownloadError error(Kind::invalidArtifact,
                        "Downloaded artifact for " + path + " is invalid (" + reason + "); refusing to cache it.");
    error.m_path = path;
    error.m_reason = reason;
    return error;
}

DownloadError DownloadError::networkDisabled(const std::string &operation)
{
    DownloadError error(Kind::networkDisabled, "Sonexa offline mode: " + operation + " blocked");
    error.m_operation = operation;
    return error;
}

DownloadError DownloadError::modelMissing(const std::string &repo, const std::vector<std::string> &missing)
{
    std::string names;
    for (const std::string &name : missing) {
        if (!names.empty())
            names += ", ";
        names += name;
    }
    DownloadError error(Kind::modelMissing, "Sonexa offline mode: required models missing for " + repo + ": " + names);
    error.m_repo = repo;
    error.m_missing = missing;
    return error;
}

DownloadError DownloadError::invalidResponse()
{
    return DownloadError(Kind::invalidResponse, "Received an invalid response from Hugging Face.");
}

DownloadError DownloadError::tooSlow(const std::string &reason)
{
    DownloadError error(Kind::tooSlow, "The model hub is too slow: " + reason);
    error.m_reason = reason;
    return error;
}

DownloadError DownloadError::refusedListing(const std::string &repo, const std::string &reason)
{
    DownloadError error(Kind::refusedListing, "The model hub's listing of " + repo + " is refused: " + reason);
    error.m_repo = repo;
    error.m_reason = reason;
    return error;
}

DownloadError DownloadError::listingAnswered(int statusCode, const std::string &context)
{
    DownloadError error(Kind::listingAnswered, "The model hub answered " + std::to_string(statusCode) + " while " + context);
    error.m_statusCode = statusCode;
    error.m_message = context;
    return error;
}

FailureCause DownloadError::failureCause() const noexcept
{
    switch (m_kind) {
    case Kind::downloadFailed:
        return m_underlying ? m_underlying->failureCause() : FailureCause::remote;
    case Kind::listingAnswered:
        return PlatformError::causeOfHttpStatus(m_statusCode);
    case Kind::modelNotFound:
    case Kind::networkDisabled:
    case Kind::modelMissing:
    case Kind::refusedListing:
        return FailureCause::content;
    case Kind::rateLimited:
    case Kind::htmlErrorResponse:
    case Kind::invalidArtifact:
    case Kind::invalidResponse:
    case Kind::tooSlow:
        return FailureCause::remote;
    }
    return FailureCause::remote;
}
