#pragma once

#include "Platform/ML/MLComputeUnits.h"
#include "Platform/ML/MLModel.h"
#include "Sonexa/Repo.h"
#include "Sonexa/Shared/Download/DownloadContext.h"
#include "Sonexa/Shared/Download/HubSession.h"
#include "Sonexa/Shared/Download/ProgressReporter.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

// Makes sure a repository's compiled models lie in the local model cache,
// fetches the repository's relevant files from the model hub when they do not,
// and loads the models. A failed load purges the repository's folder and runs
// once more. All calls block; run them on a worker thread.
namespace ModelHub {

using LoadedModels = std::map<std::string, std::shared_ptr<MLModel>>;

struct LoadOptions
{
    std::optional<std::string> variant;
    ProgressReporter::Handler progressHandler;
    DownloadContext context;
};

// The models `modelNames` of `repo`, from "<directory>/<folderName>", fetched
// first when any is missing. Throws DownloadError, PlatformError (file domain),
// MLModelError, HttpError and std::filesystem errors.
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
// there are kept. Throws DownloadError::modelNotFound when a model is still
// missing afterwards.
void download(Repo repo, const std::filesystem::path &directory, const DownloadOptions &options = {});

// The hub client's offline switch: no request is sent while it is on.
bool offlineMode();
void setOfflineMode(bool offline);

// The session of all hub traffic.
const HubSession &session();

} // namespace ModelHub
