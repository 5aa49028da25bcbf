#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/FailureCause.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Core/PlatformError.h"
#include "Platform/Core/RetryPause.h"
#include "Platform/Core/SharedLibrary.h"
#include "Platform/ML/MLModelError.h"
#include "Platform/Services/HttpClient.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <system_error>

namespace {

std::optional<FailureCause> causeOfThrown(const std::function<void()> &fail)
{
    const std::optional<Thrown> failure = thrownBy(fail);
    EXPECT_TRUE(failure) << "nothing was thrown";
    return failure ? failure->cause : FailureCause::cancelled;
}

// A failure that wraps one which named no cause, and says so.
class UntoldCause : public CausedError
{
public:
    using CausedError::CausedError;
    std::optional<FailureCause> namedCause() const noexcept override { return std::nullopt; }
};

ConfinedFileError readError(int errorNumber)
{
    return ConfinedFileError(ConfinedFileError::Kind::unreadable, "/models/m", "weights.safetensors",
                             "cannot be read", errorNumber);
}

} // namespace

// A failure is the content's only when what was read was refused or what
// lies where a file belongs is wrong; a read error, memory, a module short of
// descriptors are of the moment, also when a refusal of the content's carries
// them; a remote service's failure is the remote's, unless it refuses the
// request for good. A failure that says nothing of itself has no cause: it is
// never taken for the system's (tried again for hours) nor the content's.
TEST(FailureCauseTest, EachFailureIsTakenForWhatMendsIt)
{
    struct Case
    {
        const char *what;
        std::function<void()> fail;
        std::optional<FailureCause> cause;
    } const cases[] = {
        {"a link where a file belongs", [] { throw ConfinedFileError(ConfinedFileError::Kind::link, "/m", "a", "is a link"); },
         FailureCause::content},
        {"a read error", [] { throw readError(EIO); }, FailureCause::system},
        {"too many open files", [] { throw readError(EMFILE); }, FailureCause::system},
        {"an allocation refused", [] { throw std::bad_alloc(); }, FailureCause::memory},
        {"a system call's errno", [] { throw std::system_error(ENOSPC, std::generic_category()); }, FailureCause::system},
        {"a parse", [] { throw nlohmann::json::parse_error::create(101, 1, "unexpected end", nullptr); }, FailureCause::content},
        {"a shape refused", [] { throw MLModelError("width 384, where 512"); }, FailureCause::content},
        {"a model too large now", [] { throw MLModelError("needs 2 GB", MLModelError::Kind::tooLarge); }, FailureCause::memory},
        {"a module short of descriptors", [] { throw SharedLibraryError("libX.so: Too many open files", EMFILE); },
         FailureCause::system},
        {"a module that is not there", [] { throw SharedLibraryError("libX.so: No such file or directory", ENOENT); },
         FailureCause::content},
        {"a module without its entry", [] { throw SharedLibraryError("libX.so has no entry"); }, FailureCause::content},
        {"a file too many open files kept from", [] { throw FileError("Could not open /t.m4a.enc", EMFILE); },
         FailureCause::system},
        {"a file that is not there", [] { throw FileError("Could not open /t.m4a.enc", ENOENT); }, FailureCause::content},
        {"a hub that did not answer",
         [] { throw HttpError(HttpError::cannotConnectToHost, "Could not connect to the server."); }, FailureCause::remote},
        {"a transfer that timed out", [] { throw HttpError(HttpError::timedOut, "The request timed out."); },
         FailureCause::remote},
        {"a transfer stopped", [] { throw HttpError::makeCancelled(); }, FailureCause::cancelled},
        {"a server's error", [] { throw PlatformError(PlatformError::httpDomain, 503, "unavailable"); },
         FailureCause::remote},
        {"too many requests", [] { throw PlatformError(PlatformError::httpDomain, 429, "slow down"); },
         FailureCause::remote},
        {"a file the service does not have", [] { throw PlatformError(PlatformError::httpDomain, 404, "not found"); },
         FailureCause::content},
        {"a model folder refused", [] { throw PlatformError(PlatformError::fileDomain, 259, "a link"); },
         FailureCause::content},
        {"a failure that says nothing", [] { throw std::runtime_error("enforce fail"); }, std::nullopt},
        {"something that is no std::exception", [] { throw 42; }, std::nullopt},
        {"a wrapper that says it cannot tell", [] { throw UntoldCause("load failed"); }, std::nullopt},
        {"a failure that says nothing carrying what says nothing",
         [] {
             try {
                 throw std::logic_error("vector::_M_range_check");
             } catch (...) {
                 std::throw_with_nested(std::runtime_error("cannot load"));
             }
         },
         std::nullopt},
        {"a refusal carrying a read error",
         [] {
             try {
                 throw readError(EIO);
             } catch (...) {
                 std::throw_with_nested(MLModelError("the tokenizer cannot be used"));
             }
         },
         FailureCause::system},
        {"a refusal carrying memory",
         [] {
             try {
                 throw std::bad_alloc();
             } catch (...) {
                 std::throw_with_nested(MLModelError("cannot load the model"));
             }
         },
         FailureCause::memory},
        {"a refusal carrying what says nothing",
         [] {
             try {
                 throw std::runtime_error("expected 3 dims");
             } catch (...) {
                 std::throw_with_nested(MLModelError("cannot load the model"));
             }
         },
         FailureCause::content},
        {"a failure that says nothing carrying a refusal",
         [] {
             try {
                 throw ConfinedFileError(ConfinedFileError::Kind::missing, "/m", "a", "is missing");
             } catch (...) {
                 std::throw_with_nested(std::runtime_error("cannot load"));
             }
         },
         FailureCause::content},
    };
    for (const Case &test : cases)
        EXPECT_EQ(causeOfThrown(test.fail), test.cause) << test.what;
}

// One rule for every errno, whoever met it: what lies where a file belongs is
// mended only by a change of the files; anything else may pass.
TEST(FailureCauseTest, AnErrnoSaysTheSameCauseWhereverItIsMet)
{
    struct Case
    {
        int errorNumber;
        FailureCause cause;
    } const cases[] = {
        {0, FailureCause::content},       {ENOENT, FailureCause::content}, {ENOTDIR, FailureCause::content},
        {EISDIR, FailureCause::content},  {ELOOP, FailureCause::content},  {EACCES, FailureCause::content},
        {EPERM, FailureCause::content},   {ENOEXEC, FailureCause::content}, {EMFILE, FailureCause::system},
        {ENFILE, FailureCause::system},   {EIO, FailureCause::system},     {ENOMEM, FailureCause::system},
        {ENOSPC, FailureCause::system},   {EAGAIN, FailureCause::system},  {EINTR, FailureCause::system},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(std::strerror(test.errorNumber));
        EXPECT_EQ(causeOfErrorNumber(test.errorNumber), test.cause);
        EXPECT_EQ(knownCauseOf(FileError("Could not read /f", test.errorNumber)), test.cause);
        EXPECT_EQ(knownCauseOf(SharedLibraryError("libX.so", test.errorNumber)), test.cause);
        EXPECT_EQ(knownCauseOf(readError(test.errorNumber)), test.cause);
    }
}

// The one pause of what failed for a cause of the moment grows to its longest
// and is said never shorter than it is.
TEST(RetryPauseTest, GrowsToItsLongestAndIsSaidNeverShorter)
{
    using namespace std::chrono_literals;
    EXPECT_EQ(RetryPause::after(1), RetryPause::first);
    EXPECT_EQ(RetryPause::after(2), 2 * RetryPause::first);
    EXPECT_EQ(RetryPause::after(50), RetryPause::longest);
    const std::pair<std::chrono::nanoseconds, const char *> cases[] = {
        {10s, "10 s"},      {5500ms, "6 s"},    {119s, "119 s"},       {120s, "2 min"},
        {160s, "2 min 40 s"}, {15min, "15 min"}, {2h, "2 h"},          {2h + 1s, "2 h 1 min"},
        {-3s, "0 s"},
    };
    for (const auto &[pause, said] : cases)
        EXPECT_EQ(RetryPause::shown(pause), said);
}
