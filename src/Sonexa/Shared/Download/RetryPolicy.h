#pragma once

#include "Platform/Core/FailureCause.h"
#include "Sonexa/Shared/Download/DownloadContext.h"

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

class AppLogger;

// The one retry loop of hub operations and the classification of their errors.
namespace RetryPolicy {

// Thrown by an operation under withRetry to pass the server's wish to wait
// `retryAfter` seconds with the real error; withRetry unwraps it, so it never
// reaches withRetry's caller. A server's wish is the remote's.
class RetryAfterHint : public std::exception, public CausedFailure
{
public:
    RetryAfterHint(std::exception_ptr underlying, double retryAfter);
    const std::exception_ptr &underlying() const { return m_underlying; }
    double retryAfter() const { return m_retryAfter; }
    const char *what() const noexcept override;
    FailureCause failureCause() const noexcept override { return FailureCause::remote; }

private:
    std::exception_ptr m_underlying;
    double m_retryAfter;
    std::string m_description;
};

// Runs `attempt` with the attempt number (from 1) until it returns, a
// non-retryable error comes, or `maxAttempts` (at least 1) attempts failed;
// then throws the last error itself. Between attempts it waits on the
// context's clock for minBackoff x 2^(attempt - 1) seconds, or for the
// server's "Retry-After" (up to 30 s) when that is longer, and logs a warning.
// A cancellation during the wait ends it at once with HttpError::cancelled.
void runWithRetry(const std::string &label, int maxAttempts, double minBackoff, const AppLogger &logger,
                  const DownloadContext &context, const std::function<void(int attempt)> &attempt);

// runWithRetry for an operation with a result.
template <typename Operation>
auto withRetry(const std::string &label, int maxAttempts, double minBackoff, const AppLogger &logger,
               const DownloadContext &context, Operation &&operation) -> decltype(operation(1))
{
    std::optional<decltype(operation(1))> result;
    runWithRetry(label, maxAttempts, minBackoff, logger, context,
                 [&](int attempt) { result.emplace(operation(attempt)); });
    return std::move(*result);
}

// Transient failures: the URL-loading codes -1001, -1003, -1004, -1005,
// -1006, -1008, -1009 and -1200; DownloadError rateLimited, invalidArtifact,
// and downloadFailed whose cause is an HTTP status from 500 to 599.
bool isRetryable(const std::exception &error);
bool isRetryable(const std::exception_ptr &error);

// Whether the error, or an error it was caused by, is a cancellation
// (URL-loading code -999, or user-cancelled 3072 of the file domain). Walks
// the chain of causes and stops where the chain meets itself again.
bool isCancellation(const std::exception &error);
bool isCancellation(const std::exception_ptr &error);

} // namespace RetryPolicy
