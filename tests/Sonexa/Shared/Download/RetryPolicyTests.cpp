#include "Sonexa/SonexaTestSupport.h"

#include "Platform/Core/FileIO.h"
#include "Platform/Services/HttpClient.h"
#include "Sonexa/ModelRegistry.h"
#include "Sonexa/Shared/Download/DownloadError.h"
#include "Sonexa/Shared/Download/ProgressReporter.h"
#include "Sonexa/Shared/Download/RetryPolicy.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

std::shared_ptr<const PlatformError> httpStatus(long status)
{
    return std::make_shared<const PlatformError>(PlatformError::httpDomain, status, "HTTP " + std::to_string(status));
}

TEST(RetryPolicyTest, TransientFailuresAreRetryable)
{
    struct Case
    {
        const char *name;
        std::exception_ptr error;
        bool retryable;
    };
    const std::vector<Case> cases = {
        {"timed out", std::make_exception_ptr(HttpError(HttpError::timedOut, "t")), true},
        {"unknown host", std::make_exception_ptr(HttpError(HttpError::cannotFindHost, "t")), true},
        {"no connection", std::make_exception_ptr(HttpError(HttpError::cannotConnectToHost, "t")), true},
        {"connection lost", std::make_exception_ptr(HttpError(HttpError::networkConnectionLost, "t")), true},
        {"TLS", std::make_exception_ptr(HttpError(HttpError::secureConnectionFailed, "t")), true},
        {"DNS lookup", std::make_exception_ptr(PlatformError(PlatformError::urlLoadingDomain, -1006, "t")), true},
        {"resource unavailable", std::make_exception_ptr(PlatformError(PlatformError::urlLoadingDomain, -1008, "t")), true},
        {"offline", std::make_exception_ptr(PlatformError(PlatformError::urlLoadingDomain, -1009, "t")), true},
        {"cancelled", std::make_exception_ptr(HttpError::makeCancelled()), false},
        {"bad server answer", std::make_exception_ptr(HttpError(HttpError::badServerResponse, "t")), false},
        {"curl code -1001 is not a URL code", std::make_exception_ptr(PlatformError(PlatformError::curlDomain, -1001, "t")), false},
        {"rate limited", std::make_exception_ptr(DownloadError::rateLimited(429, "m")), true},
        {"invalid artifact", std::make_exception_ptr(DownloadError::invalidArtifact("p", "r")), true},
        {"HTTP 500", std::make_exception_ptr(DownloadError::downloadFailed("p", httpStatus(500))), true},
        {"HTTP 599", std::make_exception_ptr(DownloadError::downloadFailed("p", httpStatus(599))), true},
        {"HTTP 404", std::make_exception_ptr(DownloadError::downloadFailed("p", httpStatus(404))), false},
        {"HTTP 600", std::make_exception_ptr(DownloadError::downloadFailed("p", httpStatus(600))), false},
        {"network disabled", std::make_exception_ptr(DownloadError::networkDisabled("o")), false},
        {"invalid response", std::make_exception_ptr(DownloadError::invalidResponse()), false},
        {"model not found", std::make_exception_ptr(DownloadError::modelNotFound("p")), false},
        {"model missing", std::make_exception_ptr(DownloadError::modelMissing("r", {"a"})), false},
        {"HTML answer", std::make_exception_ptr(DownloadError::htmlErrorResponse("p", "s")), false},
        {"file system", std::make_exception_ptr(FileError("disk full", 28)), false},
        {"invalid URL", std::make_exception_ptr(ModelRegistry::Error::invalidURL("x y")), false},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(RetryPolicy::isRetryable(test.error), test.retryable);
    }
}

TEST(RetryPolicyTest, CancellationIsFoundAnywhereInTheChainOfCauses)
{
    const auto cancelled = std::make_shared<const PlatformError>(HttpError::makeCancelled());
    const auto wrapped = std::make_shared<const PlatformError>("Wrapper", 1, "outer", cancelled);
    EXPECT_TRUE(RetryPolicy::isCancellation(HttpError::makeCancelled()));
    EXPECT_TRUE(RetryPolicy::isCancellation(PlatformError("Outermost", 2, "outermost", wrapped)));
    EXPECT_TRUE(RetryPolicy::isCancellation(PlatformError(PlatformError::fileDomain, PlatformError::userCancelled, "u")));
    EXPECT_FALSE(RetryPolicy::isCancellation(PlatformError(PlatformError::fileDomain, -999, "other domain")));
    EXPECT_FALSE(RetryPolicy::isCancellation(HttpError(HttpError::timedOut, "t")));
    EXPECT_FALSE(RetryPolicy::isCancellation(DownloadError::invalidResponse()));
    EXPECT_FALSE(RetryPolicy::isCancellation(std::exception_ptr()));

    // a -> b -> a: the walk stops where the chain meets itself.
    auto a = std::make_shared<PlatformError>("Loop", 1, "a");
    auto b = std::make_shared<PlatformError>("Loop", 2, "b", a);
    a->setUnderlying(b);
    EXPECT_FALSE(RetryPolicy::isCancellation(*a));
    // A cancellation inside the loop is still found.
    auto c = std::make_shared<PlatformError>(PlatformError::urlLoadingDomain, HttpError::cancelled, "c", a);
    b->setUnderlying(c);
    EXPECT_TRUE(RetryPolicy::isCancellation(*a));
    a->setUnderlying(nullptr);
}

TEST(RetryPolicyTest, LastAttemptThrowsTheErrorItselfNeverTheHint)
{
    ManualClock clock;
    LogCapture log;
    int attempts = 0;
    const AppLogger logger("DownloadUtils");
    try {
        RetryPolicy::withRetry("file.bin", 2, 1.0, logger, DownloadContext{nullptr, &clock}, [&](int) -> int {
            ++attempts;
            throw RetryPolicy::RetryAfterHint(std::make_exception_ptr(DownloadError::rateLimited(429, "m")), 5);
        });
        FAIL() << "no error";
    } catch (const DownloadError &error) {
        EXPECT_EQ(error.kind(), DownloadError::Kind::rateLimited);
    }
    EXPECT_EQ(attempts, 2);
    EXPECT_TRUE(log.has(AppLogger::Level::warning,
                        "Download attempt 1 for file.bin failed: Hugging Face rate limit encountered: m. Retrying in "
                        "5.0s (server Retry-After)."));
}

TEST(RetryPolicyTest, CancellingEndsTheWaitAtOnceWithACancellation)
{
    Clock realClock;
    StopSignal cancel;
    int attempts = 0;
    const AppLogger logger("DownloadUtils");
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        cancel.request();
    });
    const auto started = std::chrono::steady_clock::now();
    try {
        RetryPolicy::withRetry("file.bin", 4, 3600.0, logger, DownloadContext{&cancel, &realClock}, [&](int) -> int {
            ++attempts;
            throw HttpError(HttpError::timedOut, "The request timed out.");
        });
        FAIL() << "no error";
    } catch (const std::exception &error) {
        EXPECT_TRUE(RetryPolicy::isCancellation(error));
    }
    canceller.join();
    EXPECT_EQ(attempts, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(ProgressReporterTest, ByteProgressIsAShareOfTheDownloadPhase)
{
    std::vector<DownloadProgress> reports;
    ProgressReporter reporter{[&](const DownloadProgress &progress) { reports.push_back(progress); }, 0.5};

    reporter.liveBytesCallback(500, 1000, 2, 5)(250, 1000);
    reporter.liveBytesCallback(500, 1000, 2, 5)(900, 1000);
    reporter.liveBytesCallback(0, 0, 0, 5)(100, -1);
    reporter.liveBytesCallback(0, 100, 0, 0)(10, -1);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_DOUBLE_EQ(reports[0].fractionCompleted, 0.375);
    EXPECT_EQ(reports[0].phase, DownloadPhase::downloading(2, 5));
    EXPECT_DOUBLE_EQ(reports[1].fractionCompleted, 0.5);
    EXPECT_DOUBLE_EQ(reports[2].fractionCompleted, 0.5);

    EXPECT_FALSE(ProgressReporter{}.liveBytesCallback(0, 100, 0, 1));
}

} // namespace
