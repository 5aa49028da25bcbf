#pragma once

#include "Platform/Core/PlatformError.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// The failures of the model download, each with a fixed English description.
// Each is the remote's (the hub did not answer, or answered what may pass),
// except an answer that refuses for good, a refusal of what the hub listed,
// models missing from the folder and offline mode's refusals, which are the
// content's: only models put into the folder mend those.
class DownloadError : public std::runtime_error, public CausedFailure
{
public:
    enum class Kind {
        rateLimited,
        downloadFailed,
        modelNotFound,
        htmlErrorResponse,
        invalidArtifact,
        networkDisabled,
        modelMissing,
        invalidResponse,
        tooSlow,
        refusedListing,
        listingAnswered,
    };

    // "Hugging Face rate limit encountered: " + message
    static DownloadError rateLimited(int statusCode, const std::string &message);
    // "Failed to download " + path + ": " + the underlying error's description
    static DownloadError downloadFailed(const std::string &path, std::shared_ptr<const PlatformError> underlying);
    // "Model file not found: " + path
    static DownloadError modelNotFound(const std::string &path);
    // "HuggingFace returned HTML instead of JSON for " + path + " (rate limit or server issue): " + snippet
    static DownloadError htmlErrorResponse(const std::string &path, const std::string &snippet);
    // "Downloaded artifact for " + path + " is invalid (" + reason + "); refusing to cache it."
    static DownloadError invalidArtifact(const std::string &path, const std::string &reason);
    // "Sonexa offline mode: " + operation + " blocked"
    static DownloadError networkDisabled(const std::string &operation);
    // "Sonexa offline mode: required models missing for " + repo + ": " + the names joined with ", "
    static DownloadError modelMissing(const std::string &repo, const std::vector<std::string> &missing);
    // "Received an invalid response from Hugging Face."
    static DownloadError invalidResponse();
    // "The model hub is too slow: " + reason
    static DownloadError tooSlow(const std::string &reason);
    // "The model hub's listing of " + repo + " is refused: " + reason
    static DownloadError refusedListing(const std::string &repo, const std::string &reason);
    // "The model hub answered " + the status + " while " + context ("listing files in wespeaker_v2.mlmodelc"):
    // a listing page that came back with a status other than success.
    static DownloadError listingAnswered(int statusCode, const std::string &context);

    Kind kind() const { return m_kind; }
    int statusCode() const { return m_statusCode; }
    // The payload texts of the case; empty where the case has no such field.
    const std::string &message() const { return m_message; }
    const std::string &path() const { return m_path; }
    const std::string &snippet() const { return m_snippet; }
    const std::string &reason() const { return m_reason; }
    const std::string &operation() const { return m_operation; }
    const std::string &repo() const { return m_repo; }
    const std::vector<std::string> &missing() const { return m_missing; }
    const std::shared_ptr<const PlatformError> &underlying() const { return m_underlying; }
    FailureCause failureCause() const noexcept override;

private:
    DownloadError(Kind kind, const std::string &description);

    Kind m_kind;
    int m_statusCode = 0;
    std::string m_message;
    std::string m_path;
    std::string m_snippet;
    std::string m_reason;
    std::string m_operation;
    std::string m_repo;
    std::vector<std::string> m_missing;
    std::shared_ptr<const PlatformError> m_underlying;
};
