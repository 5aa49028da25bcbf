#include "Orvane/Utilities/ModelHubClient.h"

#include "Orvane/Core/Constants.h"
#include "Orvane/Core/Text/Tokenizer.h"
#include "Orvane/Core/Text/TokenizerFiles.h"
#include "Orvane/Utilities/Logging.h"
#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/FailureCause.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Core/StopSignal.h"
#include "Platform/Services/DownloadRecord.h"
#include "Platform/Services/HttpClient.h"
#include "Platform/Services/ModelHubResponse.h"
#include "Platform/Services/ModelHubRules.h"
#include "Platform/Services/ModelHubTree.h"
#include "Platform/Services/ProgressWatch.h"
#include "Platform/Services/StreamingDownloadDelegate.h"
#include "Platform/Services/Url.h"

#include <fnmatch.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace fs = std::filesystem;

namespace {

// A hub request fails when no byte has moved for this long.
constexpr std::chrono::minutes requestIdleTimeout{5};

using TokenizerParse = nlohmann::json (*)(const std::string &text);

// The JSON file `name` of `folder`, read through the folder (never a link, a
// FIFO or a device, at most smallFileByteLimit bytes) and parsed by `parse`
// (what the tokenizer reads of it, within the tokenizer's bounds); none when
// it is missing and `mayBeMissing`. Every failure is one line naming the file
// and why, and keeps its cause: the file is local, so a failure to read it
// is the folder's or the system's (ConfinedFileError, as it came), never
// the hub's, and bytes the parser refuses are the content's (TokenizerError,
// carrying the parser's error).
std::optional<nlohmann::json> readJSON(const std::optional<ConfinedFolder> &opened, const fs::path &folder,
                                       const fs::path &name, TokenizerParse parse, bool mayBeMissing)
{
    std::optional<ConfinedFile> file;
    if (opened)
        file = opened->openFileIfPresent(name, ModelHubRules::smallFileByteLimit);
    if (!file && mayBeMissing)
        return std::nullopt;
    if (!file)
        throw ConfinedFileError(ConfinedFileError::Kind::missing, folder, name, "is missing");
    const std::string text = file->readAll(ModelHubRules::smallFileByteLimit);
    try {
        return parse(text);
    } catch (const std::runtime_error &error) {
        std::throw_with_nested(
            TokenizerError("Cannot parse " + ModelHubRules::shownName((folder / name).string()) + ": " + error.what()));
    }
}

std::optional<nlohmann::json> readJSON(const fs::path &folder, const fs::path &name, TokenizerParse parse, bool mayBeMissing)
{
    return readJSON(ConfinedFolder::openIfPresent(folder), folder, name, parse, mayBeMissing);
}

// Whether a failure met while listing or fetching is one of this machine's
// rather than the hub's: a local file that cannot be read, written or made
// (or what stands in its place), memory that cannot be had, a stop. Such a
// failure goes up as it is, keeping its cause; anything else met on the way
// (the transfer's errors, a listing given up) is the hub's.
bool isLocalFailure(const std::exception &error)
{
    if (dynamic_cast<const FileError *>(&error) || dynamic_cast<const ConfinedFileError *>(&error))
        return true;
    const std::optional<FailureCause> cause = knownCauseOf(error);
    return cause == FailureCause::system || cause == FailureCause::memory || cause == FailureCause::cancelled;
}

// Throws the failure being handled again: a ModelHubError or a local failure
// as it is, anything else as the hub's failure, said after `context`.
[[noreturn]] void rethrowAsHubFailure(const std::string &context)
{
    try {
        throw;
    } catch (const ModelHubError &) {
        throw;
    } catch (const std::exception &error) {
        if (isLocalFailure(error))
            throw;
        throw ModelHubError(context + error.what());
    }
}

bool matchesAny(const std::string &path, const std::vector<std::string> &globs)
{
    return std::any_of(globs.begin(), globs.end(),
                       [&](const std::string &glob) { return fnmatch(glob.c_str(), path.c_str(), 0) == 0; });
}

// Removes a partial download's file however its transfer ends, unless it was
// moved into place: the file or link at its name, never what a link leads to.
struct PartialFile
{
    const ConfinedFolder &folder;
    fs::path name;
    ~PartialFile()
    {
        try {
            folder.remove(name);
        } catch (const ConfinedFileError &) {
        }
    }
};

bool isSuccess(long status)
{
    return status >= 200 && status <= 299;
}

// Whether the listed file lies at `name` in the folder: a plain file of its
// size and, when it is a small one (up to smallFileByteLimit bytes), of the
// content the listing names (ModelHubRules::hasListedIdentity), so that a
// file the hub changed in place, even to one of the same size, is fetched
// again. Larger files are known by their size alone: reading a model's
// weights whole on every snapshot would cost more than such a change is
// likely. Anything else there (a link, a FIFO) is not the file: the download
// replaces it, the entry itself, never what a link leads to.
bool holdsListedFile(const ConfinedFolder &folder, const fs::path &name, const RemoteFile &file)
{
    const std::optional<ConfinedEntry> entry = folder.entry(name);
    if (file.size < 0 || !entry || entry->type != ConfinedEntry::Type::file || std::int64_t(entry->size) != file.size)
        return false;
    if (file.size > std::int64_t(ModelHubRules::smallFileByteLimit))
        return true;
    std::optional<ConfinedFile> opened;
    try {
        opened = folder.openFileIfPresent(name, ModelHubRules::smallFileByteLimit);
    } catch (const ConfinedFileError &error) {
        // Replaced by something else since (a link, a FIFO, a second name, a
        // larger file): the download replaces that too. A file that could not
        // be looked at or opened says nothing of what it holds: it is never
        // downloaded over.
        if (error.isPlanted() || error.kind() == ConfinedFileError::Kind::tooLarge)
            return false;
        throw;
    }
    return opened && ModelHubRules::hasListedIdentity(*opened, file);
}

} // namespace

ModelHubClient::ModelHubClient(Options options) : m_options(std::move(options)) {}

fs::path ModelHubClient::defaultDownloadBase()
{
    return ModelHubRules::defaultDownloadBase();
}

fs::path ModelHubClient::downloadBase() const
{
    return m_options.downloadBase.value_or(defaultDownloadBase());
}

std::string ModelHubClient::endpoint() const
{
    return m_options.endpoint.value_or(Constants::defaultRemoteEndpoint());
}

std::optional<std::string> ModelHubClient::token() const
{
    return m_options.hfToken ? m_options.hfToken : ModelHubRules::tokenFromFile();
}

fs::path ModelHubClient::localRepoLocation(const std::string &repoId) const
{
    return ModelHubRules::repositoryFolder(downloadBase(), repoId);
}

namespace {

// The count of one listing's or snapshot's progress; none without a floor.
std::shared_ptr<ProgressWatch> progressWatch(const ModelHubClient &client)
{
    const auto &floor = client.options().progressFloor;
    return floor ? std::make_shared<ProgressWatch>(*floor) : nullptr;
}

// One GET request to the hub as this client sends it, taking at most
// `timeLimit` and counting its bytes in `watch`.
HttpClient::Request hubRequest(const ModelHubClient &client, const std::string &url, std::chrono::milliseconds timeLimit,
                               const std::shared_ptr<ProgressWatch> &watch)
{
    HttpClient::Request request;
    request.url = url;
    request.timeout = timeLimit;
    request.idleTimeout = requestIdleTimeout;
    request.cancel = client.options().cancel;
    if (const auto token = client.token(); token && !token->empty() && ModelHubRules::mayCarryToken(url, client.endpoint()))
        request.headers.emplace_back("Authorization", "Bearer " + *token);
    const HttpClient::ProxySetting proxy = HttpClient::sessionProxyFor(url);
    request.proxy = proxy.proxy;
    request.noProxy = proxy.noProxy;
    ProgressWatch::watch(watch, request, [counted = watch.get()] {
        throw ModelHubError("The model hub is too slow: " + counted->shortfall());
    });
    return request;
}

void checkOnline(const ModelHubClient &client, const std::string &repoId)
{
    if (client.options().offlineMode)
        throw ModelHubError("The model hub client is offline; " + repoId + " cannot be fetched");
}

std::vector<RemoteFile> listMatching(const ModelHubClient &client, const std::string &repoId,
                                     const std::vector<std::string> &globs, const std::shared_ptr<ProgressWatch> &watch)
{
    checkOnline(client, repoId);
    const std::string base = client.endpoint();
    ModelHubTree::Listing listing;
    listing.pageURL = [&](const std::string &folder) {
        return base + "/api/models/" + repoId + "/tree/main" + (folder.empty() ? "" : "/" + Url::encodePath(folder));
    };
    listing.fetch = [&](const std::string &url) {
        HttpClient::Request request = hubRequest(client, url, ModelHubRules::listingPageTimeLimit, watch);
        request.maxBodySize = ModelHubRules::listingPageByteLimit;
        return HttpClient::send(request);
    };
    listing.checkPage = [&](const HttpClient::Response &page, const std::string &) {
        if (!isSuccess(page.statusCode))
            throw ModelHubError("The model hub answered " + std::to_string(page.statusCode) + " for the files of " + repoId);
        if (ModelHubResponse::htmlSnippet(page.body))
            throw ModelHubError("The model hub answered a web page instead of the files of " + repoId);
    };
    listing.invalidResponse = [&] { throw ModelHubError("The model hub's listing of " + repoId + " cannot be read"); };
    listing.include = [&](const std::string &path, bool isDirectory) { return isDirectory || matchesAny(path, globs); };
    listing.warn = [](const std::string &message) { Logging::error(message); };
    try {
        return ModelHubTree::list(listing, repoId);
    } catch (const std::exception &) {
        rethrowAsHubFailure("Cannot list " + repoId + ": ");
    }
}

// Refuses a listing that would create more files or folders than one model
// download may, write a file of Lumora's own bookkeeping, or fetch a file
// listed larger than its kind may be (ModelHubRules::oversized): nothing of
// it is asked for.
void checkListing(const ModelHubClient &client, const std::vector<RemoteFile> &files, const std::string &repoId)
{
    const std::int64_t weightsLimit = client.options().undeclaredWeightsByteLimit.value_or(ModelHubRules::undeclaredFileByteLimit);
    for (const RemoteFile &file : files) {
        if (ModelHubRules::namesBookkeeping(file.path))
            throw ModelHubError("The model hub lists " + ModelHubRules::shownName(file.path) + " for " + repoId +
                                ", a name Lumora keeps for its own files");
        if (const auto reason = ModelHubRules::oversized(file.path, file.size, weightsLimit))
            throw ModelHubError("The model hub lists " + *reason + ", for " + repoId);
    }
    if (files.size() > static_cast<std::size_t>(ModelHubRules::downloadFileLimit))
        throw ModelHubError("The model hub lists " + std::to_string(files.size()) + " files for " + repoId +
                            ", more than the " + std::to_string(ModelHubRules::downloadFileLimit) +
                            " one model download may create");
    std::set<std::string> folders;
    for (const RemoteFile &file : files) {
        for (fs::path folder = fs::path(file.path).parent_path(); !folder.empty(); folder = folder.parent_path())
            folders.insert(folder.generic_string());
    }
    if (folders.size() > static_cast<std::size_t>(ModelHubRules::downloadFolderLimit))
        throw ModelHubError("The model hub lists files in " + std::to_string(folders.size()) + " folders for " + repoId +
                            ", more than the " + std::to_string(ModelHubRules::downloadFolderLimit) +
                            " one model download may create");
}

// Downloads the listed `file` into `folder` under its own name (the last
// component of its path): written anew under a partial name beside it,
// checked against the listing, then renamed into place, replacing whatever
// stood there (a link itself, never what it leads to). The partial file is
// removed however the transfer ends. Throws ModelHubError.
void downloadFile(const ModelHubClient &client, const std::string &repoId, const RemoteFile &file, const ConfinedFolder &folder,
                  const std::shared_ptr<ProgressWatch> &watch, const std::function<void(std::int64_t)> &progress)
{
    checkOnline(client, repoId);
    const std::string name = ModelHubRules::shownName(file.path);
    const fs::path fileName = fs::path(file.path).filename();
    const PartialFile removedUnlessKept{folder, fs::path(fileName.native() + ".incomplete")};
    const std::string url = client.endpoint() + "/" + repoId + "/resolve/main/" + Url::encodePath(file.path);
    StreamingDownloadDelegate::Expectation expected;
    expected.size = file.size;
    expected.undeclaredLimit = ModelHubRules::undeclaredSizeLimit(
        file.path, client.options().undeclaredWeightsByteLimit.value_or(ModelHubRules::undeclaredFileByteLimit));
    expected.name = name;
    StreamingDownloadDelegate delegate(folder, removedUnlessKept.name, 0, [&](std::int64_t bytes, std::int64_t) {
        if (progress)
            progress(bytes);
    }, nullptr, expected);
    const std::int64_t mostBytes = file.size >= 0 ? file.size : expected.undeclaredLimit;
    const HttpClient::ResponseHead head = HttpClient::stream(
        hubRequest(client, url, ModelHubRules::transferTimeLimit(mostBytes), watch), delegate.handler());
    delegate.finish();
    const std::string failure = "Failed to download " + name + " of " + repoId + ": ";
    if (!isSuccess(head.statusCode))
        throw ModelHubError(failure + "HTTP " + std::to_string(head.statusCode));
    const ConfinedFile partial = folder.openFile(removedUnlessKept.name, std::numeric_limits<std::uint64_t>::max());
    if (file.size >= 0 && std::int64_t(partial.size()) != file.size)
        throw ModelHubError(failure + "size mismatch");
    if (!ModelHubRules::hasListedContent(partial, file.sha256))
        throw ModelHubError(failure + "its content does not match the listed SHA-256");
    folder.rename(removedUnlessKept.name, fileName);
}

} // namespace

std::vector<std::string> ModelHubClient::getFilenames(const std::string &repoId, const std::vector<std::string> &globs) const
{
    std::vector<std::string> names;
    for (const RemoteFile &file : listMatching(*this, repoId, globs, progressWatch(*this)))
        names.push_back(file.path);
    return names;
}

fs::path ModelHubClient::snapshot(const std::string &repoId, const std::vector<std::string> &globs,
                                  const ProgressCallback &progress) const
{
    const std::shared_ptr<ProgressWatch> watch = progressWatch(*this);
    const std::vector<RemoteFile> files = listMatching(*this, repoId, globs, watch);
    checkListing(*this, files, repoId);
    const fs::path repoFolder = localRepoLocation(repoId);

    std::int64_t totalBytes = 0;
    for (const RemoteFile &file : files)
        totalBytes += std::max<std::int64_t>(file.size, 0);
    Progress overall(std::max<std::int64_t>(totalBytes, 1));
    std::int64_t doneBytes = 0;
    const auto report = [&](std::int64_t completed) {
        overall.setCompletedUnitCount(std::min(completed, overall.totalUnitCount()));
        if (progress)
            progress(overall);
    };

    // What this snapshot wrote, to remove again when it does not complete.
    DownloadRecord written(repoFolder, DownloadRecord::Keeping::inMemory);
    try {
        written.makeFolders(repoFolder);
        // Every file below is reached from the repository's folder, never through a link.
        const ConfinedFolder repository(repoFolder);
        for (const RemoteFile &file : files) {
            const std::string name = ModelHubRules::shownName(file.path);
            const fs::path destination = repoFolder / file.path;
            // The listing refuses unsafe names; a link to a folder inside the folder must not lead
            // out of it either. A link at the file's own place is replaced below, never followed.
            if (!ModelHubRules::isSafeRepositoryPath(file.path) ||
                !ModelHubRules::liesInside(destination.parent_path(), repoFolder))
                throw ModelHubError("Refusing to write " + name + " outside " + repoFolder.string());
            const fs::path relative(file.path);
            const std::int64_t size = std::max<std::int64_t>(file.size, 0);
            if (holdsListedFile(repository, relative, file)) {
                doneBytes += size;
                report(doneBytes);
                continue;
            }
            written.makeFolders(destination.parent_path());
            if (!ModelHubRules::liesInside(destination.parent_path(), repoFolder))
                throw ModelHubError("Refusing to write " + name + " outside " + repoFolder.string());
            const ConfinedFolder folder = relative.has_parent_path() ? repository.folder(relative.parent_path()) : repository;

            downloadFile(*this, repoId, file, folder, watch, [&](std::int64_t bytes) {
                report(doneBytes + std::min(bytes, size > 0 ? size : bytes));
            });
            written.noteFile(destination);
            doneBytes += size;
            report(doneBytes);
        }
    } catch (const std::exception &error) {
        // What the hub sent and was refused, a hub that failed or a stop
        // leaves nothing of this run. A look or read that failed here (a
        // name on the way that could not be looked at, too many open files),
        // memory, or a failure that names no cause removes nothing: the
        // files are the listed ones, found again by the next run.
        const std::optional<FailureCause> cause = knownCauseOf(error);
        if (cause && *cause != FailureCause::system && *cause != FailureCause::memory)
            written.removeWritten();
        rethrowAsHubFailure("Cannot download " + repoId + ": ");
    }
    report(overall.totalUnitCount());
    return repoFolder;
}

std::optional<nlohmann::json> ModelHubClient::readTokenizerConfig(const fs::path &folder) const
{
    return readJSON(folder, "tokenizer_config.json", TokenizerFiles::parseConfig, true);
}

nlohmann::json ModelHubClient::readTokenizerData(const fs::path &folder) const
{
    return *readJSON(folder, "tokenizer.json", TokenizerFiles::parseData, false);
}

std::optional<nlohmann::json> ModelHubClient::readTokenizerConfig(const ConfinedFolder &folder) const
{
    return readJSON(folder, folder.path(), "tokenizer_config.json", TokenizerFiles::parseConfig, true);
}

nlohmann::json ModelHubClient::readTokenizerData(const ConfinedFolder &folder) const
{
    return *readJSON(folder, folder.path(), "tokenizer.json", TokenizerFiles::parseData, false);
}

namespace {

// Files that the process fetched from a hub and refused, by hub and
// repository, with the hub's listing of them then.
struct RefusedFiles
{
    std::vector<RemoteFile> listing;
    std::string reason;
};
std::mutex refusedLock; // guards refusedFiles
std::map<std::string, RefusedFiles> refusedFiles;

std::string refusalKey(const ModelHubClient &client, const std::string &repoId)
{
    return client.endpoint() + "\n" + repoId;
}

} // namespace

void ModelHubClient::refuseFetched(const std::string &repoId, const std::string &reason) const
{
    if (m_fetched.empty())
        return;
    const std::lock_guard guard(refusedLock);
    refusedFiles[refusalKey(*this, repoId)] = {m_fetched, reason};
}

void ModelHubClient::fetchTokenizerFiles(const std::string &repoId, const ConfinedFolder &folder)
{
    const std::shared_ptr<ProgressWatch> watch = progressWatch(*this);
    const std::vector<RemoteFile> files = listMatching(*this, repoId, {"tokenizer.json", "tokenizer_config.json"}, watch);
    checkListing(*this, files, repoId);
    {
        const std::lock_guard guard(refusedLock);
        const auto refused = refusedFiles.find(refusalKey(*this, repoId));
        if (refused != refusedFiles.end() && refused->second.listing == files)
            throw ModelHubRefusal(refused->second.reason);
    }
    m_fetched.clear();
    std::vector<fs::path> written;
    try {
        for (const RemoteFile &file : files) {
            // The patterns match these two names alone, never a path below them.
            const fs::path name(file.path);
            if (!ConfinedFolder::isInside(name) || name.has_parent_path())
                throw ModelHubError("Refusing to write " + ModelHubRules::shownName(file.path) + " outside " + folder.path().string());
            downloadFile(*this, repoId, file, folder, watch, nullptr);
            written.push_back(name);
        }
        m_fetched = files;
    } catch (const std::exception &) {
        for (const fs::path &name : written) {
            try {
                folder.remove(name);
            } catch (const ConfinedFileError &) {
            }
        }
        rethrowAsHubFailure("Cannot download " + repoId + ": ");
    }
}
