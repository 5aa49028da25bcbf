#include "Sonexa/Shared/Download/RetryPolicy.h"

#include "Platform/Core/ExceptionDescription.h"
#include "Platform/Core/PlatformError.h"
#include "Platform/Services/HttpClient.h"
#include "Sonexa/Shared/AppLogger.h"
#include "Sonexa/Shared/Download/DownloadError.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <unordered_set>

namespace RetryPolicy {
namespace {

constexpr double longestServerWait = 30.0;

template <typename Check>
bool classify(const std::exception_ptr &error, Check check)
{
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &exception) {
        return check(exception);
    } catch (...) {
        return false;
    }
}

std::string formatSeconds(double seconds)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", seconds);
    return text;
}

} // namespace

RetryAfterHint::RetryAfterHint(std::exception_ptr underlying, double retryAfter)
    : m_underlying(std::move(underlying)), m_retryAfter(retryAfter), m_description(describeException(m_underlying))
{
}

const char *RetryAfterHint::what() const noexcept
{
    return m_description.c_str();
}

void runWithRetry(const std::string &label, int maxAttempts, double minBackoff, const AppLogger &logger,
                  const DownloadContext &context, const std::function<void(int attempt)> &attempt)
{
    const StopSignal neverStopped;
    const StopSignal &cancel = context.cancel ? *context.cancel : neverStopped;
    for (int number = 1;; ++number) {
        std::exception_ptr error;
        double hint = 0;
        try {
            attempt(number);
            return;
        } catch (const RetryAfterHint &wrapper) {
            error = wrapper.underlying();
            hint = wrapper.retryAfter();
        } catch (...) {
            error = std::current_exception();
        }
        if (number >= maxAttempts || !isRetryable(error))
            std::rethrow_exception(error);

        const double backoff = minBackoff * std::pow(2.0, number - 1);
        const double serverWait = std::min(hint, longestServerWait);
        const double delay = std::max(backoff, serverWait);
        logger.warning("Download attempt " + std::to_string(number) + " for " + label + " failed: " +
                       describeException(error) + ". Retrying in " + formatSeconds(delay) + "s" +
                       (backoff < serverWait ? " (server Retry-After)" : "") + ".");
        const auto wait = std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(delay));
        if (!cancel.sleepFor(*context.clock, wait))
            throw HttpError::makeCancelled();
    }
}

bool isRetryable(const std::exception &error)
{
    if (const auto *platform = dynamic_cast<const PlatformError *>(&error)) {
        if (platform->domain() != PlatformError::urlLoadingDomain)
            return false;
        static const std::unordered_set<long> transient{-1001, -1003, -1004, -1005, -1006, -1008, -1009, -1200};
        return transient.contains(platform->code());
    }
    if (const auto *download = dynamic_cast<const DownloadError *>(&error)) {
        switch (download->kind()) {
        case DownloadError::Kind::rateLimited:
        case DownloadError::Kind::invalidArtifact:
            return true;
        case DownloadError::Kind::downloadFailed: {
            const auto &cause = download->underlying();
            return cause && cause->domain() == PlatformError::httpDomain && cause->code() >= 500 &&
                   cause->code() <= 599;
        }
        default:
            return false;
        }
    }
    return false;
}

bool isRetryable(const std::exception_ptr &error)
{
    return classify(error, [](const std::exception &exception) { return isRetryable(exception); });
}

bool isCancellation(const std::exception &error)
{
    const auto *link = dynamic_cast<const PlatformError *>(&error);
    std::unordered_set<const PlatformError *> visited;
    while (link && visited.insert(link).second) {
        if (link->is(PlatformError::urlLoadingDomain, HttpError::cancelled) ||
            link->is(PlatformError::fileDomain, PlatformError::userCancelled))
            return true;
        link = link->underlying().get();
    }
    return false;
}

bool isCancellation(const std::exception_ptr &error)
{
    return classify(error, [](const std::exception &exception) { return isCancellation(exception); });
}

} // namespace RetryPolicy
