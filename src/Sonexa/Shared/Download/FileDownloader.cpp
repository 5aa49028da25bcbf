#include "Sonexa/Shared/Download/FileDownloader.h"

#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/EntryStatus.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Core/Paths.h"
#include "Platform/Services/ModelHubRules.h"
#include "Platform/Services/ProgressWatch.h"
#include "Platform/Services/Url.h"
#include "Sonexa/ModelRegistry.h"
#include "Sonexa/Shared/AppLogger.h"
#include "Sonexa/Shared/Download/DownloadError.h"
#include "Sonexa/Shared/Download/HFClient.h"
#include "Sonexa/Shared/Download/ModelCache.h"
#include "Sonexa/Shared/Download/RetryPolicy.h"
#include "Sonexa/Shared/MLModelConfigurationUtils.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

namespace fs = std::filesystem;

namespace {

const AppLogger &logger()
{
    static const AppLogger instance("DownloadUtils");
    return instance;
}

// A validator is one short header value.
constexpr std::uint64_t validatorByteLimit = 1024;
// The partial file is opened to check it at whatever size it reached: the
// transfer itself stopped it at the size it may have.
constexpr std::uint64_t anySize = std::numeric_limits<std::uint64_t>::max();

// A download's side files, by name inside the folder they lie in (a folder
// others may write): the partial file and the validator of its bytes.
struct SideFiles
{
    ConfinedFolder folder;
    fs::path partial;

    fs::path validator() const { return fs::path(partial.native() + ".etag"); }
};

// Removes the file or link at `name`, never what a link leads to; a failure leaves it.
void removeIgnoringErrors(const ConfinedFolder &folder, const fs::path &name)
{
    try {
        folder.remove(name);
    } catch (const ConfinedFileError &) {
    }
}

void clearPartialDownload(const SideFiles &side)
{
    removeIgnoringErrors(side.folder, side.partial);
    removeIgnoringErrors(side.folder, side.validator());
}

// A side file is the download's own: one that cannot be opened, looked at or
// read now (a read error, too many open files, a permission taken away) was
// not refused. It is kept for the next attempt, and the failure is one of
// the moment, never taken for bytes to fetch again.
[[noreturn]] void throwUnreadable(const SideFiles &side, const fs::path &name, const ConfinedFileError &error)
{
    throw FileError::ofLook("Could not read " + (side.folder.path() / name).string(), error.errorNumber());
}

// Whether a side file's failure is something put where it belongs (a link, a
// second name of another file, a FIFO), or larger than it may be: what was
// found is refused, never a failed read.
bool isRefused(const ConfinedFileError &error)
{
    return error.isPlanted() || error.kind() == ConfinedFileError::Kind::tooLarge ||
           error.kind() == ConfinedFileError::Kind::notFolder || error.kind() == ConfinedFileError::Kind::loop;
}

// How many bytes the partial file holds to go on after: 0 when there is none.
// Anything but a plain file of this user's with one name at its name (a
// link, a second name of another file, a FIFO) is never resumed: its name is
// removed, and the download starts anew. A partial file that cannot be opened
// or looked at now is kept (throwUnreadable).
std::int64_t resumableSize(const SideFiles &side, const std::string &path)
{
    try {
        const FileDescriptor file = side.folder.openFileForWriting(side.partial);
        return std::int64_t(EntryStatus::of(file.get(), side.folder.path() / side.partial).size);
    } catch (const ConfinedFileError &error) {
        if (error.kind() == ConfinedFileError::Kind::missing)
            return 0;
        if (!isRefused(error))
            throwUnreadable(side, side.partial, error);
        logger().warning(std::string(error.what()) + "; " + path + " is downloaded anew");
        clearPartialDownload(side);
        return 0;
    }
}

// The partial file as it is now, for its checks; a partial file that is no
// longer a plain file is an artifact to refuse, one that cannot be opened
// now is kept (throwUnreadable).
ConfinedFile openPartial(const SideFiles &side, const std::string &path)
{
    try {
        return side.folder.openFile(side.partial, anySize);
    } catch (const ConfinedFileError &error) {
        if (!isRefused(error) && error.kind() != ConfinedFileError::Kind::missing)
            throwUnreadable(side, side.partial, error);
        throw DownloadError::invalidArtifact(path, error.reason());
    }
}

std::string trimmed(const std::string &text)
{
    const auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
    const auto begin = std::find_if_not(text.begin(), text.end(), isSpace);
    const auto end = std::find_if_not(text.rbegin(), std::make_reverse_iterator(begin), isSpace).base();
    return std::string(begin, end);
}

// The validator file's text, trimmed; none when it is missing, is not a
// plain file of this user's with one name (a link, a FIFO, a second name of
// another file), is longer than a validator is, or holds what no header
// value may. What another file holds is never sent as a validator. A
// validator that cannot be opened, looked at or read now throws (FileError,
// of the moment): the bytes it stands for are kept for the next attempt,
// never downloaded over.
std::optional<std::string> readValidator(const SideFiles &side)
{
    std::string text;
    try {
        const ConfinedFile file = side.folder.openFile(side.validator(), validatorByteLimit);
        const EntryStatus status = EntryStatus::of(file.descriptor(), file.path());
        if (status.links != 1 || status.owner != ::geteuid())
            return std::nullopt;
        text = trimmed(file.readAll(validatorByteLimit));
    } catch (const ConfinedFileError &refused) {
        if (refused.kind() != ConfinedFileError::Kind::missing && !isRefused(refused))
            throwUnreadable(side, side.validator(), refused);
        return std::nullopt;
    }
    if (std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
        return std::nullopt;
    return text;
}

// The validator to resume these bytes with: a strong ETag, else Last-Modified.
std::optional<std::string> resumeValidator(const HttpHeaders &headers)
{
    if (const auto etag = headers.value("ETag"); etag && !etag->starts_with("W/"))
        return etag;
    return headers.value("Last-Modified");
}

std::string lowerCase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

void setHeader(HttpClient::Request &request, const std::string &name, const std::string &value)
{
    std::erase_if(request.headers, [&](const auto &field) { return lowerCase(field.first) == lowerCase(name); });
    request.headers.emplace_back(name, value);
}

// Where a 206 answer's bytes start, from "Content-Range: bytes START-END/TOTAL".
std::optional<std::int64_t> rangeStart(const HttpHeaders &headers)
{
    const std::optional<std::string> range = headers.value("Content-Range");
    if (!range || !range->starts_with("bytes "))
        return std::nullopt;
    const char *begin = range->data() + 6;
    const char *end = range->data() + range->size();
    std::int64_t start = 0;
    const auto [stop, error] = std::from_chars(begin, end, start);
    if (error != std::errc() || stop == begin || stop == end || *stop != '-')
        return std::nullopt;
    return start;
}

std::shared_ptr<const PlatformError> httpStatusError(long status)
{
    return std::make_shared<const PlatformError>(PlatformError::httpDomain, status,
                                                 "The operation couldn't be completed. (HTTP error " +
                                                     std::to_string(status) + ".)");
}

// The error for a 429 or 503 answer, with the server's wish to wait when it gave one.
[[noreturn]] void throwRateLimited(long status, const std::string &context, const HttpHeaders &headers,
                                   const DownloadContext &downloadContext)
{
    const DownloadError error = DownloadError::rateLimited(
        static_cast<int>(status), "Rate limited while " + context + " (HTTP " + std::to_string(status) + ")");
    if (const auto wait = HFClient::retryAfter(headers, downloadContext.clock->now()))
        throw RetryPolicy::RetryAfterHint(std::make_exception_ptr(error), *wait);
    throw error;
}

bool isSuccess(long status)
{
    return status >= 200 && status <= 299;
}

// Throws invalidArtifact when the listing gave the file's SHA-256 and the content has another.
void checkListedContent(const ConfinedFile &file, const std::string &path, const std::string &sha256)
{
    if (!ModelHubRules::hasListedContent(file, sha256))
        throw DownloadError::invalidArtifact(path, "content does not match the listed SHA-256");
}

// A folder path without a trailing separator, "." for none.
fs::path normalFolder(const fs::path &folder)
{
    fs::path normal = FileIO::absolute(folder.empty() ? fs::path(".") : folder).lexically_normal();
    return normal.has_filename() || normal == normal.root_path() ? normal : normal.parent_path();
}

// The folder a destination lies in, `parent`: when it lies below the models
// root it is walked from the root without following a link (a link on the
// way is refused), else opened by its own path. None when it is missing or a
// file stands where one of its folders must be.
std::optional<ConfinedFolder> destinationFolderIfPresent(const fs::path &parent, const std::optional<fs::path> &modelsRoot)
{
    try {
        if (modelsRoot) {
            const fs::path root = normalFolder(*modelsRoot);
            const fs::path relative = normalFolder(parent).lexically_relative(root);
            if (relative == ".")
                return ConfinedFolder::openIfPresent(root);
            if (ConfinedFolder::isInside(relative)) {
                const std::optional<ConfinedFolder> opened = ConfinedFolder::openIfPresent(root);
                return opened ? opened->folderIfPresent(relative) : std::nullopt;
            }
        }
        return ConfinedFolder::openIfPresent(normalFolder(parent));
    } catch (const ConfinedFileError &error) {
        if (error.kind() == ConfinedFileError::Kind::notFolder)
            return std::nullopt;
        throw;
    }
}

// One attempt's answer checked for what it must be; a file that is not the
// one asked for is removed with its validator.
void checkAttempt(const SideFiles &side, const HttpClient::ResponseHead &head, const std::string &path,
                  const FileDownloader::DownloadOptions &options, const DownloadContext &context)
{
    const long status = head.statusCode;
    if (status == 429 || status == 503)
        throwRateLimited(status, "downloading " + path, head.headers, context);
    if (status == 416) {
        clearPartialDownload(side);
        throw DownloadError::invalidArtifact(path, "server rejected resume range (416)");
    }
    if (!isSuccess(status))
        throw DownloadError::downloadFailed(path, httpStatusError(status));
    try {
        const ConfinedFile partial = openPartial(side, path);
        FileDownloader::validateDownloadedArtifact(partial, head, path, options.expectedSize);
        checkListedContent(partial, path, options.expectedSHA256);
    } catch (const DownloadError &) {
        clearPartialDownload(side);
        throw;
    }
}

// Fetches into the side files with retries and resumption until the partial
// file is complete and verified, its validator gone.
void downloadInto(const SideFiles &side, const HttpClient::Request &request, const std::string &path,
                  const FileDownloader::DownloadOptions &options, const DownloadContext &context)
{
    const std::int64_t expectedSize = options.expectedSize;
    RetryPolicy::runWithRetry(path, options.retries.maxAttempts, options.retries.minBackoff, logger(), context,
                              [&](int attempt) {
        if (HFClient::offlineMode())
            throw DownloadError::networkDisabled("download(" + path + ")");

        HttpClient::Request attemptRequest = request;
        const std::int64_t partialSize = resumableSize(side, path);
        const std::optional<std::string> validator = readValidator(side);
        std::int64_t offset = 0;
        if (!validator) {
            // Without a usable validator nothing is resumed, and nothing planted at its name stays.
            clearPartialDownload(side);
        } else if (partialSize == 0) {
            // Nothing to resume; the side files are rewritten by the answer.
        } else if (validator->empty()) {
            clearPartialDownload(side);
        } else if (expectedSize < 1 || partialSize < expectedSize) {
            setHeader(attemptRequest, "Range", "bytes=" + std::to_string(partialSize) + "-");
            setHeader(attemptRequest, "If-Range", *validator);
            logger().info("Resuming " + path + " from byte " + std::to_string(partialSize) + " (attempt " +
                          std::to_string(attempt) + ")");
            offset = partialSize;
        } else {
            // A partial file of the whole size left by an earlier run: verify it without a request.
            try {
                const ConfinedFile partial = openPartial(side, path);
                FileDownloader::validateDownloadedArtifact(partial, std::nullopt, path, expectedSize);
                checkListedContent(partial, path, options.expectedSHA256);
                removeIgnoringErrors(side.folder, side.validator());
                return;
            } catch (const DownloadError &) {
                clearPartialDownload(side);
            }
        }

        const auto onResponse = [&](const HttpClient::ResponseHead &head) {
            if (head.statusCode == 206) {
                // Appending bytes that start anywhere else would corrupt the file.
                const std::optional<std::int64_t> start = rangeStart(head.headers);
                if (start != offset) {
                    clearPartialDownload(side);
                    throw DownloadError::invalidArtifact(
                        path, "server resumed at an unexpected range (" +
                                  head.headers.value("Content-Range").value_or("no Content-Range") + ")");
                }
                // The rest of another version of the file must not be spliced
                // onto these bytes. The validators are not said: what a side
                // file holds never reaches the log.
                if (resumeValidator(head.headers) != validator) {
                    clearPartialDownload(side);
                    throw DownloadError::invalidArtifact(
                        path, "server resumed a changed file (its validator is not the one the resume was made with)");
                }
                return;
            }
            if (!isSuccess(head.statusCode))
                return;
            if (const auto fresh = resumeValidator(head.headers)) {
                try {
                    side.folder.writeFileDurably(side.validator(), bytesOf(*fresh), 0644);
                } catch (const ConfinedFileError &) {
                    // Without a validator the next attempt starts over; this one goes on.
                }
            } else {
                removeIgnoringErrors(side.folder, side.validator());
            }
        };

        const HttpClient::ResponseHead head = [&] {
            try {
                StreamingDownloadDelegate::Expectation expected;
                expected.size = expectedSize >= 1 ? expectedSize : -1;
                expected.undeclaredLimit = options.undeclaredLimit;
                expected.name = path;
                return FileDownloader::streamDownload(attemptRequest, side.folder, side.partial, offset,
                                                      options.configuration, options.onProgress, onResponse, context,
                                                      expected);
            } catch (const HttpError &error) {
                // A body longer than declared: what was cut off is no part of the file.
                if (error.code() == HttpError::badServerResponse)
                    clearPartialDownload(side);
                throw;
            }
        }();
        checkAttempt(side, head, path, options, context);
        removeIgnoringErrors(side.folder, side.validator());
    });
}

} // namespace

FileDownloader::Outcome FileDownloader::ensure(const RemoteFile &file, const std::string &repo,
                                               const fs::path &destination, const EnsureOptions &options,
                                               const DownloadContext &context)
{
    // A size over the limit of the file's kind is refused as listed, before anything is asked for or made.
    if (const auto reason = ModelHubRules::oversized(file.path, file.size, options.weightsByteLimit))
        throw DownloadError::refusedListing(repo, "it lists " + *reason);
    std::optional<fs::path> modelsRoot = options.modelsRoot;
    if (!modelsRoot && options.blockedPaths == BlockedPaths::recover)
        modelsRoot = MLModelConfigurationUtils::defaultModelsDirectory();
    const fs::path parent = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
    const fs::path name = destination.filename();
    // Whatever lies at the destination, a link included, is never followed nor replaced.
    if (const auto folder = destinationFolderIfPresent(parent, modelsRoot); folder && folder->entry(name))
        return Outcome::alreadyPresent;

    if (destination.has_parent_path()) {
        const auto create = [&](const fs::path &folder) {
            if (options.blockedPaths == BlockedPaths::recover)
                ModelCache::createDirectoryRobustly(folder, *modelsRoot);
            else
                FileIO::createFolders(folder);
        };
        if (options.record)
            options.record->makeFolders(parent, create);
        else
            create(parent);
    }
    const std::optional<ConfinedFolder> folder = destinationFolderIfPresent(parent, modelsRoot);
    if (!folder)
        throw ConfinedFileError(ConfinedFileError::Kind::missing, parent, {}, "is missing");

    if (file.size == 0) {
        try {
            folder->createFile(name, 0644);
        } catch (const ConfinedFileError &error) {
            if (error.kind() == ConfinedFileError::Kind::exists)
                return Outcome::alreadyPresent;
            throw;
        }
        if (options.record)
            options.record->noteFile(destination);
        return Outcome::createdEmpty;
    }

    const std::string shownPath = ModelHubRules::shownName(file.path);
    const std::string url = ModelRegistry::resolveModel(repo, Url::encodePath(file.path));
    DownloadOptions download;
    download.expectedSize = file.size;
    download.expectedSHA256 = file.sha256;
    download.undeclaredLimit = ModelHubRules::undeclaredSizeLimit(file.path, options.weightsByteLimit);
    download.onProgress = options.onBytes;
    download.configuration = options.configuration;
    DownloadContext watched = context;
    if (!watched.progress && watched.progressFloor)
        watched.progress = std::make_shared<ProgressWatch>(*watched.progressFloor, *watched.clock);
    HttpClient::Request request = HFClient::makeRequest(url, watched);
    // However slowly a hub sends, one file's transfer ends.
    request.timeout = ModelHubRules::transferTimeLimit(file.size >= 1 ? file.size : download.undeclaredLimit);
    const SideFiles side{*folder, fs::path(name.native() + ".partial")};
    downloadInto(side, request, shownPath, download, watched);

    // Whatever came to the destination meanwhile is not replaced.
    if (folder->entry(name)) {
        clearPartialDownload(side);
        return Outcome::alreadyPresent;
    }
    folder->rename(side.partial, name);
    if (options.record)
        options.record->noteFile(destination);
    return Outcome::fetched;
}

fs::path FileDownloader::download(const HttpClient::Request &request, const std::string &path,
                                  const DownloadOptions &options, const DownloadContext &context)
{
    const fs::path partial =
        options.partialFile ? *options.partialFile : Paths::privateTemporaryDirectory() / (FileIO::makeUuidString() + ".partial");
    const SideFiles side{ConfinedFolder(normalFolder(partial.parent_path())), partial.filename()};
    downloadInto(side, request, path, options, context);
    return partial;
}

HttpClient::ResponseHead FileDownloader::streamDownload(
    const HttpClient::Request &request, const ConfinedFolder &folder, const fs::path &partialFile,
    std::int64_t resumeOffset, const std::optional<HubSession> &configuration,
    const ProgressReporter::ByteCallback &onProgress,
    const std::function<void(const HttpClient::ResponseHead &)> &onResponse, const DownloadContext &context,
    const StreamingDownloadDelegate::Expectation &expected)
{
    HttpClient::Request sent = request;
    if (context.cancel)
        sent.cancel = context.cancel;
    (configuration ? *configuration : HFClient::session()).apply(sent);
    StreamingDownloadDelegate delegate(folder, partialFile, resumeOffset, onProgress, onResponse, expected);
    const HttpClient::ResponseHead head = HttpClient::stream(sent, delegate.handler());
    delegate.finish();
    return head;
}

void FileDownloader::validateDownloadedArtifact(const ConfinedFile &file,
                                                const std::optional<HttpClient::ResponseHead> &response,
                                                const std::string &path, std::int64_t expectedSize)
{
    if (response) {
        const std::string type = lowerCase(response->headers.value("Content-Type").value_or(""));
        if (type.find("text/html") != std::string::npos)
            throw DownloadError::invalidArtifact(path, "server returned Content-Type: " + type);
    }
    const std::uint64_t size = file.size();
    if (size == 0)
        throw DownloadError::invalidArtifact(path, "empty file");
    // A file that cannot be read now was not refused: the failure goes up
    // as it is, of the moment, and the file stays.
    if (HFClient::looksLikeHTML(file.readUpTo(0, 512)))
        throw DownloadError::invalidArtifact(path, "response body begins with HTML markup");
    if (expectedSize >= 1 && static_cast<std::int64_t>(size) != expectedSize) {
        throw DownloadError::invalidArtifact(path, "size mismatch (expected " + std::to_string(expectedSize) +
                                                       " bytes, got " + std::to_string(size) + ")");
    }
}

std::string FileDownloader::fetchData(const std::string &url, const std::string &description, const Retries &retries,
                                      const std::optional<HubSession> &configuration, const DownloadContext &context)
{
    return RetryPolicy::withRetry(description, retries.maxAttempts, retries.minBackoff, logger(), context,
                                  [&](int) -> std::string {
        if (HFClient::offlineMode())
            throw DownloadError::networkDisabled("fetchFile(" + description + ")");
        HttpClient::Request request = HFClient::makeRequest(url, context);
        request.maxBodySize = ModelHubRules::smallFileByteLimit;
        (configuration ? *configuration : HFClient::session()).apply(request);
        HttpClient::Response response = HttpClient::send(request);
        const long status = response.statusCode;
        if (status == 429 || status == 503)
            throwRateLimited(status, "fetching " + description, response.headers, context);
        if (!isSuccess(status))
            throw DownloadError::downloadFailed(description, httpStatusError(status));
        const std::string type = lowerCase(response.headers.value("Content-Type").value_or(""));
        if (type.find("text/html") != std::string::npos)
            throw DownloadError::invalidArtifact(description, "server returned Content-Type: " + type);
        if (response.body.empty())
            throw DownloadError::invalidArtifact(description, "empty file");
        if (HFClient::looksLikeHTML(response.body))
            throw DownloadError::invalidArtifact(description, "response body begins with HTML markup");
        return std::move(response.body);
    });
}
