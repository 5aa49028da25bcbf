#pragma once

#include "Platform/Core/MemoryBudget.h"
#include "Platform/ML/MLComputeUnits.h"
#include "Platform/ML/MLModel.h"
#include "Platform/Services/HttpClient.h"
#include "Sonexa/Repo.h"
#include "Sonexa/Shared/Download/DownloadContext.h"
#include "Sonexa/Shared/Download/FileDownloader.h"
#include "Sonexa/Shared/Download/HubSession.h"
#include "Sonexa/Shared/Download/ProgressReporter.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

// Makes sure a repository's compiled models lie in the local model cache,
// fetches the repository's relevant files from the model hub when they do not,
// and loads the models. Downloads note what they write in the repository
// folder's DownloadRecord; a failed download removes it again, and only it is
// ever purged: files the user placed or converted there stay. All calls
// block; run them on a worker thread.
namespace ModelHub {

using LoadedModels = std::map<std::string, std::shared_ptr<MLModel>>;

struct LoadOptions
{
    std::optional<std::string> variant;
    ProgressReporter::Handler progressHandler;
    DownloadContext context;
    // How the user makes the models from published checkpoints, named when
    // one does not load; none when empty.
    std::string convertCommand;
    // What the process can have, against which the models are weighed before
    // they load; MemoryBudget::current() when empty.
    std::function<MemoryBudget()> memoryBudget;
};

// The models `modelNames` of `repo`, from "<directory>/<folderName>", fetched
// first when any is missing. Only a model whose bytes were read whole and
// refused, among files an earlier download wrote, has the downloads' files
// purged and fetched once more; a hub's answer met before any model was
// read (a listing without a model, a hub that failed) is asked once more
// without a purge. A hub too slow or a listing refused ends at once, and so
// does a look or read that failed (a failure of the moment) or a failure
// that names no cause: every file stays as it is. A model that does not load
// is named with why and the convert command: a folder the user placed is
// kept as it is, a model this call downloaded is removed.
// Throws DownloadError, PlatformError (file domain), MLModelError, HttpError,
// ModelHubTree::ListingError and FileError.
LoadedModels loadModels(Repo repo, const std::vector<std::string> &modelNames, const std::filesystem::path &directory,
                        MLComputeUnits computeUnits, const LoadOptions &options = {});

struct DownloadOptions
{
    std::optional<std::string> variant;
    std::set<std::string> additionalModelNames;
    ProgressReporter::Handler progressHandler;
    // The session to send through; the shared hub session when none.
    std::optional<HubSession> configuration;
    DownloadContext context;
};

// Fetches every file below the repository's model folders and its top-level
// ".json" and ".txt" files into "<directory>/<folderName>"; files already
// there are kept. A listing of more files or folders than one model download
// may create, or of a file larger than the repository's limit, is refused
// (DownloadError::refusedListing) before anything is written. Throws
// DownloadError::modelNotFound when a model is still missing afterwards. On
// a refusal of what the hub sent or a failure of the hub it removes what it
// wrote, partial files included; a cancellation, a failure of the moment
// (a partial file that cannot be read now) and one that names no cause keep
// everything for the next call to resume.
void download(Repo repo, const std::filesystem::path &directory, const DownloadOptions &options = {});

struct SubdirectoryOptions
{
    ProgressReporter::Handler progressHandler;
    // Entries (files and folders, by their listed path) for which this answers
    // true are left out; a folder left out is not entered.
    std::function<bool(const std::string &path)> shouldSkip;
    DownloadContext context;
};

// Fetches every file below `subdirectory` of the repository into
// "<directory>/<its listed path>" through the shared hub session; files
// already there are kept. Progress runs from 0 (listing) to 1 over the bytes.
// Throws DownloadError (networkDisabled in offline mode), PlatformError (a
// listed path that would land outside `directory`), HttpError and
// std::filesystem errors.
void download(Repo repo, const std::string &subdirectory, const std::filesystem::path &directory,
              const SubdirectoryOptions &options = {});

// A small file of the hub fetched whole into memory through the shared hub
// session, with the file downloader's checks and retries. Throws DownloadError
// (networkDisabled in offline mode, before anything is sent) and HttpError.
std::string fetchFile(const std::string &url, const std::string &description,
                      const FileDownloader::Retries &retries = {}, const DownloadContext &context = {});

// One hub request without retries; any status is an answer, of at most
// ModelHubRules::smallFileByteLimit bytes. Throws
// DownloadError::networkDisabled in offline mode and HttpError.
HttpClient::Response fetchWithAuth(const std::string &url, const DownloadContext &context = {});

// Removes the repository's folder below `directory`, ignoring any error.
void clearCache(Repo repo, const std::filesystem::path &directory);
// Removes "Sonexa/Models" in Application Support and ".cache/sonexa" in the
// home folder, ignoring errors.
void clearAllCaches();

// The hub client's offline switch: no request is sent while it is on.
bool offlineMode();
void setOfflineMode(bool offline);

// The session of all hub traffic.
const HubSession &session();

} // namespace ModelHub
