#pragma once

#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Services/DownloadRecord.h"
#include "Platform/Services/HttpClient.h"
#include "Platform/Services/ModelHubRules.h"
#include "Platform/Services/RemoteFile.h"
#include "Platform/Services/StreamingDownloadDelegate.h"
#include "Sonexa/Shared/Download/DownloadContext.h"
#include "Sonexa/Shared/Download/HubSession.h"
#include "Sonexa/Shared/Download/ProgressReporter.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

// Brings one file of a hub repository into its place in the local cache. The
// body streams into "<destination>.partial"; "<destination>.partial.etag"
// keeps the validator of those bytes, so that an interrupted download goes on
// where it stopped with a range request guarded by "If-Range". The result is
// checked (no HTML page, not empty, the listed size, the listed SHA-256)
// before it is moved into place, and transient failures are retried with
// back-off. The destination's folder is one others may write: every side
// file is read, written, checked and moved only through that folder
// (ConfinedFolder), never through a link and never waiting on a FIFO. A
// partial file that is not a plain file of this user's is removed and the
// download starts anew, as it does when the validator is not a short plain
// file of this user's with one name; a validator's content is never logged.
// A side file that cannot be opened, looked at or read now (a read error,
// too many open files, its permission taken away) is the download's own and
// was not refused: it is kept, the download fails with FileError of a cause
// of the moment, and the next call resumes after its bytes.
// A body longer than the listed size (or, for a file listed without one,
// than the limit of its kind) is cut there and fails at once; a resumed
// answer whose validator differs from the one the resume was made with is
// not spliced. All calls block; run them on a worker thread with a
// DownloadContext that can cancel them.
class FileDownloader
{
public:
    enum class Outcome {
        // Something already existed at the destination; nothing was done.
        alreadyPresent,
        // The listed size was 0: an empty file was created without a request.
        createdEmpty,
        // The file was fetched (or a complete partial file verified) and moved into place.
        fetched,
    };

    // How the destination's parent folder is made.
    enum class BlockedPaths {
        // Create the missing folders; a file in the way is an error.
        fail,
        // Replace a file that stands where a folder of the path must be, inside the models root.
        recover,
    };

    struct Retries
    {
        int maxAttempts = 4;
        // Seconds before the second attempt; doubled before each later one.
        double minBackoff = 1.0;
    };

    struct EnsureOptions
    {
        BlockedPaths blockedPaths = BlockedPaths::fail;
        // Where BlockedPaths::recover may replace files: the default models
        // folder ("Sonexa/Models" in Application Support) when none. A
        // destination below it is reached from it without following a link.
        std::optional<std::filesystem::path> modelsRoot;
        // The session to send through; the shared hub session when none.
        std::optional<HubSession> configuration;
        ProgressReporter::ByteCallback onBytes;
        // The most a model file listed without a size may hold (a small file
        // has ModelHubRules::smallFileByteLimit).
        std::int64_t weightsByteLimit = ModelHubRules::undeclaredFileByteLimit;
        // When given, the folders ensure makes and the file it brings are noted there.
        DownloadRecord *record = nullptr;
    };

    // Makes sure `file` of the repository `repo` (its hub identifier) lies at
    // `destination`: 4 attempts with 1, 2 and 4 seconds of back-off, within
    // the context's progress floor (a fresh one unless the context counts a
    // whole download's progress). A file listed at more bytes than its kind
    // may hold (ModelHubRules::oversized, with `weightsByteLimit`) is
    // refused with DownloadError::refusedListing before anything is asked
    // for or made, whatever lies at the destination. Throws
    // DownloadError, ModelRegistry::Error, HttpError (cancellation among
    // them), FileError, ConfinedFileError (a link on the way to the
    // destination's folder, say) and std::filesystem errors; the side files
    // stay for the next call whenever the failure leaves them usable.
    static Outcome ensure(const RemoteFile &file, const std::string &repo, const std::filesystem::path &destination,
                          const EnsureOptions &options, const DownloadContext &context = {});
    static Outcome ensure(const RemoteFile &file, const std::string &repo, const std::filesystem::path &destination)
    {
        return ensure(file, repo, destination, EnsureOptions());
    }

    struct DownloadOptions
    {
        // Below 1 when the size is not known.
        std::int64_t expectedSize = 0;
        // The content's SHA-256 in lower-case hex; empty when not known.
        std::string expectedSHA256;
        // The most the file may hold when its size is not known.
        std::int64_t undeclaredLimit = ModelHubRules::undeclaredFileByteLimit;
        // The partial file; a fresh name in the temporary folder when none.
        // Its folder is opened by this path; the files in it are reached
        // through that folder alone.
        std::optional<std::filesystem::path> partialFile;
        ProgressReporter::ByteCallback onProgress;
        Retries retries;
        std::optional<HubSession> configuration;
    };

    // Fetches `request` into the partial file with retries and resumption,
    // and returns the partial file once it is complete and verified. `path`
    // names the file in messages.
    static std::filesystem::path download(const HttpClient::Request &request, const std::string &path,
                                          const DownloadOptions &options, const DownloadContext &context = {});

    // One attempt: streams the answer into `partialFile` inside `folder`
    // (going on after `resumeOffset` bytes for 206) and returns the answer's
    // head. A body that runs past the expected size, or without one past the
    // limit for a file of unknown size, is cut there with
    // HttpError::badServerResponse.
    static HttpClient::ResponseHead streamDownload(const HttpClient::Request &request, const ConfinedFolder &folder,
                                                   const std::filesystem::path &partialFile, std::int64_t resumeOffset,
                                                   const std::optional<HubSession> &configuration,
                                                   const ProgressReporter::ByteCallback &onProgress,
                                                   const std::function<void(const HttpClient::ResponseHead &)> &onResponse,
                                                   const DownloadContext &context = {},
                                                   const StreamingDownloadDelegate::Expectation &expected = {});

    // Throws DownloadError::invalidArtifact when the file, read through its
    // own descriptor, is not what was asked for: an HTML content type, an
    // empty file, HTML markup at its start, or (for an expected size of 1 or
    // more) another size.
    static void validateDownloadedArtifact(const ConfinedFile &file,
                                           const std::optional<HttpClient::ResponseHead> &response,
                                           const std::string &path, std::int64_t expectedSize);

    // A small file fetched whole into memory with the same checks and retries.
    static std::string fetchData(const std::string &url, const std::string &description, const Retries &retries,
                                 const std::optional<HubSession> &configuration = std::nullopt,
                                 const DownloadContext &context = {});
};
