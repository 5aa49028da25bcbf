#include "Sonexa/Shared/Download/FileDownloader.h"

#include "Platform/Core/FileIO.h"
#include "Platform/Services/ModelHubRules.h"
#include "Platform/Services/ProgressWatch.h"
#include "Platform/Services/Url.h"
#include "Sonexa/ModelRegistry.h"
#include "Sonexa/Shared/AppLogger.h"
#include "Sonexa/Shared/Download/DownloadError.h"
#include "Sonexa/Shared/Download/HFClient.h"
#include "Sonexa/Shared/Download/ModelCache.h"
#include "Sonexa/Shared/Download/RetryPolicy.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

const AppLogger &logger()
{
    static const AppLogger instance("DownloadUtils");
    return instance;
}

bool existsAnything(const fs::path &path)
{
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

std::int64_t fileSize(const fs::path &path)
{
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? 0 : static_cast<std::int64_t>(size);
}

fs::path validatorFileOf(const fs::path &partialFile)
{
    return fs::path(partialFile.string() + ".etag");
}

void removeIgnoringErrors(const fs::path &path)
{
    std::error_code ignored;
    fs::remove(path, ignored);
}

void clearPartialDownload(const fs::path &partialFile)
{
    removeIgnoringErrors(partialFile);
    removeIgnoringErrors(validatorFileOf(partialFile));
}

std::string trimmed(const std::string &text)
{
    const auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
    const auto begin = std::find_if_not(text.begin(), text.end(), isSpace);
    const auto end = std::find_if_not(text.rbegin(), std::make_reverse_iterator(begin), isSpace).base();
    return std::string(begin, end);
}

// The validator file's text, trimmed; none when it cannot be read.
std::optional<std::string> readValidator(const fs::path &file)
{
    try {
        return trimmed(stringOf(FileIO::readFile(file)));
    } catch (const FileError &) {
        return std::nullopt;
    }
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
void checkListedContent(const fs::path &file, const std::string &path, const std::string &sha256)
{
    if (!ModelHubRules::hasListedContent(file, sha256))
        throw DownloadError::invalidArtifact(path, "content does not match the listed SHA-256");
}

} // namespace

FileDownloader::Outcome FileDownloader::ensure(const RemoteFile &file, const std::string &repo,
                                               const fs::path &destination, const EnsureOptions &options,
                                               const DownloadContext &context)
{
    if (existsAnything(destination))
        return Outcome::alreadyPresent;

    const fs::path parent = destination.parent_path();
    if (!parent.empty()) {
        const auto create = [&](const fs::path &folder) {
            if (options.blockedPaths == BlockedPaths::recover && options.modelsRoot)
                ModelCache::createDirectoryRobustly(folder, *options.modelsRoot);
            else if (options.blockedPaths == BlockedPaths::recover)
                ModelCache::createDirectoryRobustly(folder);
            else
                fs::create_directories(folder);
        };
        if (options.record)
            options.record->makeFolders(parent, create);
        else
            create(parent);
    }

    if (file.size == 0) {
        FileIO::writeFile(destination, {});
        if (options.record)
            options.record->noteFile(destination);
        return Outcome::createdEmpty;
    }

    const std::string name = ModelHubRules::shownName(file.path);
    const std::string url = ModelRegistry::resolveModel(repo, Url::encodePath(file.path));
    DownloadOptions download;
    download.expectedSize = file.size;
    download.expectedSHA256 = file.sha256;
    download.undeclaredLimit = ModelHubRules::undeclaredSizeLimit(file.path, options.weightsByteLimit);
    download.partialFile = fs::path(destination.string() + ".partial");
    download.onProgress = options.onBytes;
    download.configuration = options.configuration;
    DownloadContext watched = context;
    if (!watched.progress && watched.progressFloor)
        watched.progress = std::make_shared<ProgressWatch>(*watched.progressFloor, *watched.clock);
    HttpClient::Request request = HFClient::makeRequest(url, watched);
    // However slowly a hub sends, one file's transfer ends.
    request.timeout = ModelHubRules::transferTimeLimit(file.size >= 1 ? file.size : download.undeclaredLimit);
    const fs::path complete = FileDownloader::download(request, name, download, watched);

    // Whatever came to the destination meanwhile is not replaced.
    if (existsAnything(destination)) {
        clearPartialDownload(complete);
        return Outcome::alreadyPresent;
    }
    fs::rename(complete, destination);
    if (options.record)
        options.record->noteFile(destination);
    return Outcome::fetched;
}

fs::path FileDownloader::download(const HttpClient::Request &request, const std::string &path,
                                  const DownloadOptions &options, const DownloadContext &context)
{
    const fs::path partial =
        options.partialFile ? *options.partialFile : fs::temp_directory_path() / (FileIO::makeUuidString() + ".partial");
    const fs::path validatorFile = validatorFileOf(partial);
    const std::int64_t expectedSize = options.expectedSize;

    return RetryPolicy::withRetry(path, options.retries.maxAttempts, options.retries.minBackoff, logger(), context,
                                  [&](int attempt) -> fs::path {
        if (HFClient::offlineMode())
            throw DownloadError::networkDisabled("download(" + path + ")");

        HttpClient::Request attemptRequest = request;
        const std::int64_t partialSize = fileSize(partial);
        const std::optional<std::string> validator = readValidator(validatorFile);
        std::int64_t offset = 0;
        if (!validator) {
            if (partialSize >= 1)
                clearPartialDownload(partial);
        } else if (partialSize == 0) {
            // Nothing to resume; the side files are rewritten by the answer.
        } else if (validator->empty()) {
            clearPartialDownload(partial);
        } else if (expectedSize < 1 || partialSize < expectedSize) {
            setHeader(attemptRequest, "Range", "bytes=" + std::to_string(partialSize) + "-");
            setHeader(attemptRequest, "If-Range", *validator);
            logger().info("Resuming " + path + " from byte " + std::to_string(partialSize) + " (attempt " +
                          std::to_string(attempt) + ")");
            offset = partialSize;
        } else {
            // A partial file of the whole size left by an earlier run: verify it without a request.
            try {
                validateDownloadedArtifact(partial, std::nullopt, path, expectedSize);
                checkListedContent(partial, path, options.expectedSHA256);
                removeIgnoringErrors(validatorFile);
                return partial;
            } catch (const DownloadError &) {
                clearPartialDownload(partial);
            }
        }

        const auto onResponse = [&](const HttpClient::ResponseHead &head) {
            if (head.statusCode == 206) {
                // Appending bytes that start anywhere else would corrupt the file.
                const std::optional<std::int64_t> start = rangeStart(head.headers);
                if (start != offset) {
                    clearPartialDownload(partial);
                    throw DownloadError::invalidArtifact(
                        path, "server resumed at an unexpected range (" +
                                  head.headers.value("Content-Range").value_or("no Content-Range") + ")");
                }
                // The rest of another version of the file must not be spliced onto these bytes.
                if (resumeValidator(head.headers) != validator) {
                    clearPartialDownload(partial);
                    throw DownloadError::invalidArtifact(
                        path, "server resumed a changed file (validator " +
                                  resumeValidator(head.headers).value_or("none") + ", resumed from " + *validator + ")");
                }
                return;
            }
            if (!isSuccess(head.statusCode))
                return;
            if (const auto fresh = resumeValidator(head.headers)) {
                try {
                    FileIO::writeFileDurably(validatorFile, bytesOf(*fresh), 0644);
                } catch (const FileError &) {
                    // Without a validator the next attempt starts over; this one goes on.
                }
            } else {
                removeIgnoringErrors(validatorFile);
            }
        };

        const HttpClient::ResponseHead head = [&] {
            try {
                StreamingDownloadDelegate::Expectation expected;
                expected.size = expectedSize >= 1 ? expectedSize : -1;
                expected.undeclaredLimit = options.undeclaredLimit;
                expected.name = path;
                return streamDownload(attemptRequest, partial, offset, options.configuration, options.onProgress,
                                      onResponse, context, expected);
            } catch (const HttpError &error) {
                // A body longer than declared: what was cut off is no part of the file.
                if (error.code() == HttpError::badServerResponse)
                    clearPartialDownload(partial);
                throw;
            }
        }();
        const long status = head.statusCode;
        if (status == 429 || status == 503)
            throwRateLimited(status, "downloading " + path, head.headers, context);
        if (status == 416) {
            clearPartialDownload(partial);
            throw DownloadError::invalidArtifact(path, "server rejected resume range (416)");
        }
        if (!isSuccess(status))
            throw DownloadError::downloadFailed(path, httpStatusError(status));
        try {
            validateDownloadedArtifact(partial, head, path, expectedSize);
            checkListedContent(partial, path, options.expectedSHA256);
        } catch (const DownloadError &) {
            clearPartialDownload(partial);
            throw;
        }
        removeIgnoringErrors(validatorFile);
        return partial;
    });
}

HttpClient::ResponseHead FileDownloader::streamDownload(
    const HttpClient::Request &request, const fs::path &partialFile, std::int64_t resumeOffset,
    const std::optional<HubSession> &configuration, const ProgressReporter::ByteCallback &onProgress,
    const std::function<void(const HttpClient::ResponseHead &)> &onResponse, const DownloadContext &context,
    const StreamingDownloadDelegate::Expectation &expected)
{
    HttpClient::Request sent = request;
    if (context.cancel)
        sent.cancel = context.cancel;
    (configuration ? *configuration : HFClient::session()).apply(sent);
    StreamingDownloadDelegate delegate(partialFile, resumeOffset, onProgress, onResponse, expected);
    const HttpClient::ResponseHead head = HttpClient::stream(sent, delegate.handler());
    delegate.finish();
    return head;
}

void FileDownloader::validateDownloadedArtifact(const fs::path &file,
                                                const std::optional<HttpClient::ResponseHead> &response,
                                                const std::string &path, std::int64_t expectedSize)
{
    if (response) {
        const std::string type = lowerCase(response->headers.value("Content-Type").value_or(""));
        if (type.find("text/html") != std::string::npos)
            throw DownloadError::invalidArtifact(path, "server returned Content-Type: " + type);
    }
    std::error_code error;
    const auto size = fs::file_size(file, error);
    if (error || size == 0)
        throw DownloadError::invalidArtifact(path, "empty file");
    std::ifstream stream(file, std::ios::binary);
    if (stream) {
        std::string start(512, '\0');
        stream.read(start.data(), static_cast<std::streamsize>(start.size()));
        start.resize(static_cast<size_t>(stream.gcount()));
        if (HFClient::looksLikeHTML(start))
            throw DownloadError::invalidArtifact(path, "response body begins with HTML markup");
    }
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
