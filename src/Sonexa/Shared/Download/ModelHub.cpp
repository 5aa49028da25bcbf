#include "Sonexa/Shared/Download/ModelHub.h"

#include "Platform/ML/ModelFolder.h"
#include "Platform/ModelHubRules.h"
#include "Platform/Paths.h"
#include "Platform/PlatformError.h"
#include "Sonexa/ModelNames.h"
#include "Sonexa/Shared/AppLogger.h"
#include "Sonexa/Shared/Download/DownloadError.h"
#include "Sonexa/Shared/Download/FileDownloader.h"
#include "Sonexa/Shared/Download/HFClient.h"
#include "Sonexa/Shared/Download/HFTreeLister.h"
#include "Sonexa/Shared/Download/ModelCache.h"
#include "Sonexa/Shared/Download/RetryPolicy.h"
#include "Sonexa/Shared/MLModelConfigurationUtils.h"
#include "Sonexa/Shared/SonexaPrograms.h"
#include "Sonexa/Shared/SystemInfo.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace fs = std::filesystem;

namespace ModelHub {

namespace {

const AppLogger &logger()
{
    static const AppLogger instance("DownloadUtils");
    return instance;
}

void report(const ProgressReporter::Handler &handler, double fraction, DownloadPhase phase)
{
    if (handler)
        handler(DownloadProgress{fraction, std::move(phase)});
}

bool startsWith(const std::string &text, const std::string &prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string &text, const std::string &suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// ["a", "b"]
std::string arrayText(const std::vector<std::string> &names)
{
    std::string text = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            text += ", ";
        text += "\"" + names[i] + "\"";
    }
    return text + "]";
}

// A listed path must not lead out of the folder it is fetched into, whatever
// the listing let through: not by its own components, and not through a link
// that stands for one of the folders on its way. Nothing is written for such
// a path.
fs::path destinationInside(const fs::path &folder, const std::string &relativePath)
{
    const auto refuse = [&relativePath]() {
        return PlatformError(PlatformError::fileDomain, 514,
                             "Refusing to write outside the repository folder: " + relativePath);
    };
    const fs::path root = folder.lexically_normal();
    const fs::path destination = (folder / relativePath).lexically_normal();
    const auto leadsBelow = [](const fs::path &relative) {
        return !relative.empty() && *relative.begin() != ".." && *relative.begin() != ".";
    };
    if (!fs::path(relativePath).is_relative() || !leadsBelow(destination.lexically_relative(root)))
        throw refuse();
    // The folders that exist already, with their links followed.
    const fs::path resolvedRoot = fs::weakly_canonical(root);
    const fs::path resolvedParent = fs::weakly_canonical(destination.parent_path());
    if (resolvedParent != resolvedRoot && !leadsBelow(resolvedParent.lexically_relative(resolvedRoot)))
        throw refuse();
    return destination;
}

HFTreeLister::Include includeFilter(const std::optional<std::string> &subPath, const std::vector<std::string> &prefixes)
{
    return [subPath, prefixes](const std::string &path, bool isDirectory) {
        const bool matchesPrefix = std::any_of(prefixes.begin(), prefixes.end(),
                                               [&](const std::string &prefix) { return startsWith(path, prefix); });
        if (isDirectory) {
            const bool leadsToPrefix = std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string &prefix) {
                return startsWith(prefix, path + "/");
            });
            if (subPath)
                return path == *subPath || startsWith(path, *subPath + "/") || matchesPrefix || leadsToPrefix;
            return prefixes.empty() || matchesPrefix || leadsToPrefix;
        }
        if (subPath) {
            if (!startsWith(path, *subPath + "/"))
                return false;
            return endsWith(path, ".json") || endsWith(path, ".model") || endsWith(path, ".bin") || prefixes.empty()
                   || matchesPrefix;
        }
        return prefixes.empty() || matchesPrefix || endsWith(path, ".json") || endsWith(path, ".txt");
    };
}

// The models arrived whole (every folder passes the layout check and holds
// no partial download) but one of them is not in the form this runtime loads:
// it has no model archive. Fetching the repository again would bring the
// same files back.
bool wholeButNotLoadable(const fs::path &repoFolder, const std::vector<std::string> &modelNames)
{
    bool archiveMissing = false;
    for (const std::string &name : modelNames) {
        const fs::path folder = repoFolder / name;
        try {
            ModelCache::validateCompiledModelLayout(folder, name);
        } catch (const std::exception &) {
            return false;
        }
        std::error_code error;
        for (fs::recursive_directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
            if (endsWith(entry->path().filename().string(), ".partial"))
                return false;
        }
        if (error)
            return false;
        archiveMissing = archiveMissing || !fs::is_regular_file(folder / ModelFolder::weightsName, error);
    }
    return archiveMissing;
}

LoadedModels loadModelsOnce(Repo repo, const std::vector<std::string> &modelNames, const fs::path &directory,
                            MLComputeUnits computeUnits, const LoadOptions &options)
{
    SystemInfo::logOnce(logger());
    fs::create_directories(directory);
    const fs::path repoFolder = directory / repo.folderName();

    const std::set<std::string> required = ModelNames::getRequiredModelNames(repo, options.variant);
    std::set<std::string> extra;
    for (const std::string &name : modelNames) {
        if (!required.contains(name))
            extra.insert(name);
    }
    std::set<std::string> all = required;
    all.insert(extra.begin(), extra.end());

    const std::vector<std::string> missing = ModelCache::missingModels(repoFolder, all);
    if (!missing.empty()) {
        if (offlineMode()) {
            logger().error("Offline mode: required models missing at " + repoFolder.string() + ": "
                           + arrayText(missing));
            throw DownloadError::modelMissing(repo.folderName(), missing);
        }
        logger().info("Models not found in cache at " + repoFolder.string());
        DownloadOptions download;
        download.variant = options.variant;
        download.additionalModelNames = extra;
        download.progressHandler = options.progressHandler;
        download.context = options.context;
        ModelHub::download(repo, directory, download);
    } else {
        logger().info("Found " + repo.folderName() + " locally, no download needed");
        report(options.progressHandler, 0.5, DownloadPhase::downloading(0, 0));
    }

    const MLModelConfiguration configuration{computeUnits, true};
    SonexaPrograms::install();
    LoadedModels models;
    const double count = static_cast<double>(modelNames.size());
    for (std::size_t i = 0; i < modelNames.size(); ++i) {
        const std::string &name = modelNames[i];
        const fs::path modelFolder = repoFolder / name;
        ModelCache::validateCompiledModelLayout(modelFolder, name);
        report(options.progressHandler, 0.5 + 0.5 * static_cast<double>(i) / count, DownloadPhase::compiling(name));
        const auto start = std::chrono::steady_clock::now();
        models[name] = MLModel::load(modelFolder, configuration);
        const double milliseconds =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        char text[64];
        std::snprintf(text, sizeof text, "%.2f", milliseconds);
        logger().info("Compiled model " + name + " in " + text + " ms :: " + SystemInfo::summary());
    }
    report(options.progressHandler, 1.0, DownloadPhase::compiling(""));
    return models;
}

} // namespace

LoadedModels loadModels(Repo repo, const std::vector<std::string> &modelNames, const fs::path &directory,
                        MLComputeUnits computeUnits, const LoadOptions &options)
{
    SystemInfo::logOnce(logger());
    try {
        return loadModelsOnce(repo, modelNames, directory, computeUnits, options);
    } catch (const std::exception &error) {
        const std::string description = error.what();
        if (offlineMode()) {
            logger().warning("Offline mode: load failed and re-download blocked. " + description);
            throw;
        }
        if (RetryPolicy::isCancellation(error)) {
            logger().info("Load cancelled; preserving model cache. " + description);
            throw;
        }
        // A folder in the former form is the user's to convert again: nothing in it is touched.
        if (const auto *model = dynamic_cast<const MLModelError *>(&error); model && model->kind() == MLModelError::Kind::formerForm) {
            logger().warning(description + "; convert the checkpoints again with scripts/convert-speaker-models");
            throw;
        }
        // Purging such models would only cost another download of the same files.
        if (dynamic_cast<const MLModelError *>(&error) && wholeButNotLoadable(directory / repo.folderName(), modelNames)) {
            logger().warning("The models are not in a form this system loads; keeping the downloaded files. "
                             + description);
            throw;
        }
        logger().warning("First load failed: " + description);
        logger().info("Deleting cache and re-downloading\u2026");
    }
    ModelCache::purgeCorruptedCache(directory / repo.folderName());
    return loadModelsOnce(repo, modelNames, directory, computeUnits, options);
}

void download(Repo repo, const fs::path &directory, const DownloadOptions &options)
{
    const std::string label = "download(" + repo.folderName() + ")";
    if (offlineMode())
        throw DownloadError::networkDisabled(label);
    logger().info("Downloading " + repo.folderName() + " from HuggingFace...");

    const HubSession chosen = options.configuration ? *options.configuration : session();
    const fs::path repoFolder = directory / repo.folderName();
    fs::create_directories(repoFolder);

    std::set<std::string> names = ModelNames::getRequiredModelNames(repo, options.variant);
    names.insert(options.additionalModelNames.begin(), options.additionalModelNames.end());
    const std::optional<std::string> subPath = repo.subPath();
    std::vector<std::string> prefixes;
    for (const std::string &name : names)
        prefixes.push_back(subPath ? *subPath + "/" + name + "/" : name + "/");

    report(options.progressHandler, 0.0, DownloadPhase::listing());
    const HFTreeLister::Fetch fetch = HFTreeLister::fetch(chosen, options.context);
    std::vector<RemoteFile> files =
        HFTreeLister::listTree(repo.remotePath(), subPath.value_or(""), includeFilter(subPath, prefixes), fetch);
    if (subPath) {
        std::set<std::string> looseNames;
        for (const std::string &name : names) {
            if (endsWith(name, ".mlmodelc") || endsWith(name, ".mlpackage"))
                continue;
            const bool listed = std::any_of(files.begin(), files.end(), [&](const RemoteFile &file) {
                return fs::path(file.path).filename() == name;
            });
            if (!listed)
                looseNames.insert(name);
        }
        if (!looseNames.empty()) {
            const auto topLevel = HFTreeLister::listTree(
                repo.remotePath(), "", [](const std::string &, bool isDirectory) { return !isDirectory; }, fetch);
            for (const RemoteFile &file : topLevel) {
                if (looseNames.contains(fs::path(file.path).filename().string()))
                    files.push_back(file);
            }
        }
    }

    logger().info("Found " + std::to_string(files.size()) + " files to download");
    std::int64_t totalBytes = 0;
    for (const RemoteFile &file : files)
        totalBytes += std::max<std::int64_t>(file.size, 0);

    const ProgressReporter reporter{options.progressHandler, 0.5};
    const int count = static_cast<int>(files.size());
    std::int64_t doneBytes = 0;
    for (int i = 0; i < count; ++i) {
        const RemoteFile &file = files[static_cast<std::size_t>(i)];
        std::string relative = file.path;
        if (subPath && startsWith(relative, *subPath + "/"))
            relative = relative.substr(subPath->size() + 1);
        const fs::path destination = destinationInside(repoFolder, relative);

        FileDownloader::EnsureOptions ensure;
        ensure.blockedPaths = FileDownloader::BlockedPaths::recover;
        ensure.modelsRoot = directory;
        ensure.configuration = options.configuration;
        if (options.progressHandler)
            ensure.onBytes = reporter.liveBytesCallback(doneBytes, totalBytes, i, count);
        const auto outcome = FileDownloader::ensure(file, repo.remotePath(), destination, ensure, options.context);
        doneBytes += std::max<std::int64_t>(file.size, 0);
        if (outcome == FileDownloader::Outcome::fetched) {
            if ((i + 1) % 10 == 0 || i + 1 == count)
                logger().info("Downloaded " + std::to_string(i + 1) + "/" + std::to_string(count) + " files");
            const double fraction = totalBytes < 1 ? static_cast<double>(i + 1) / count
                                                   : std::min(1.0, static_cast<double>(doneBytes) / totalBytes);
            report(options.progressHandler, 0.5 * fraction, DownloadPhase::downloading(i + 1, count));
        }
    }

    const std::vector<std::string> missing = ModelCache::missingModels(repoFolder, names);
    if (!missing.empty())
        throw DownloadError::modelNotFound(missing.front());
    logger().info("Downloaded all required models for " + repo.folderName());
}

void download(Repo repo, const std::string &subdirectory, const fs::path &directory,
              const SubdirectoryOptions &options)
{
    const std::string label = "download(" + repo.folderName() + "/" + subdirectory + ")";
    if (offlineMode())
        throw DownloadError::networkDisabled(label);

    report(options.progressHandler, 0.0, DownloadPhase::listing());
    const auto include = [&options](const std::string &path, bool) {
        return !options.shouldSkip || !options.shouldSkip(path);
    };
    const std::vector<RemoteFile> files =
        HFTreeLister::listTree(repo.remotePath(), subdirectory, include, HFTreeLister::fetch(session(), options.context));
    const int count = static_cast<int>(files.size());
    logger().info("Found " + std::to_string(count) + " files in " + subdirectory);
    report(options.progressHandler, count == 0 ? 1.0 : 0.0, DownloadPhase::downloading(0, count));

    std::int64_t totalBytes = 0;
    for (const RemoteFile &file : files)
        totalBytes += std::max<std::int64_t>(file.size, 0);
    const ProgressReporter reporter{options.progressHandler, 1.0};
    std::int64_t doneBytes = 0;
    for (int i = 0; i < count; ++i) {
        const RemoteFile &file = files[static_cast<std::size_t>(i)];
        const fs::path destination = destinationInside(directory, file.path);
        FileDownloader::EnsureOptions ensure;
        if (file.size > 0)
            ensure.onBytes = reporter.liveBytesCallback(doneBytes, totalBytes, i, count);
        const auto outcome = FileDownloader::ensure(file, repo.remotePath(), destination, ensure, options.context);
        doneBytes += std::max<std::int64_t>(file.size, 0);
        const double fraction = totalBytes < 1 ? static_cast<double>(i + 1) / count
                                               : std::min(1.0, static_cast<double>(doneBytes) / totalBytes);
        report(options.progressHandler, fraction, DownloadPhase::downloading(i + 1, count));
        if (outcome != FileDownloader::Outcome::alreadyPresent && ((i + 1) % 5 == 0 || i + 1 == count))
            logger().info("Downloaded " + std::to_string(i + 1) + "/" + std::to_string(count) + " " + subdirectory
                          + " files");
    }
    logger().info("Downloaded " + subdirectory + " from " + repo.folderName());
}

std::string fetchFile(const std::string &url, const std::string &description, const FileDownloader::Retries &retries,
                      const DownloadContext &context)
{
    // The fetch itself refuses in offline mode, before anything is sent.
    return FileDownloader::fetchData(url, description, retries, std::nullopt, context);
}

HttpClient::Response fetchWithAuth(const std::string &url, const DownloadContext &context)
{
    if (offlineMode())
        throw DownloadError::networkDisabled("fetchWithAuth(" + url + ")");
    HttpClient::Request request = HFClient::makeRequest(url, context);
    request.maxBodySize = ModelHubRules::smallFileByteLimit;
    session().apply(request);
    return HttpClient::send(request);
}

void clearCache(Repo repo, const fs::path &directory)
{
    std::error_code ignored;
    fs::remove_all(directory / repo.folderName(), ignored);
}

void clearAllCaches()
{
    std::error_code ignored;
    fs::remove_all(MLModelConfigurationUtils::defaultModelsDirectory(), ignored);
    fs::remove_all(Paths::homeDirectory() / ".cache" / "sonexa", ignored);
    logger().info("All model caches cleared");
}

bool offlineMode()
{
    return HFClient::offlineMode();
}

void setOfflineMode(bool offline)
{
    HFClient::setOfflineMode(offline);
}

const HubSession &session()
{
    return HFClient::session();
}

} // namespace ModelHub
