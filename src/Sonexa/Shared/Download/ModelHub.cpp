#include "Sonexa/Shared/Download/ModelHub.h"

#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/FailureCause.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Core/Paths.h"
#include "Platform/Core/PlatformError.h"
#include "Platform/Services/DownloadRecord.h"
#include "Platform/Services/ModelHubRules.h"
#include "Platform/Services/ModelHubTree.h"
#include "Platform/Services/ProgressWatch.h"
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
#include "Sonexa/Shared/SpeakerModelSet.h"
#include "Sonexa/Shared/SystemInfo.h"

#include <algorithm>
#include <exception>
#include <map>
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
                             "Refusing to write outside the repository folder: " + ModelHubRules::shownName(relativePath));
    };
    const fs::path root = folder.lexically_normal();
    const fs::path destination = (folder / relativePath).lexically_normal();
    const auto leadsBelow = [](const fs::path &relative) {
        return !relative.empty() && *relative.begin() != ".." && *relative.begin() != ".";
    };
    if (!fs::path(relativePath).is_relative() || !leadsBelow(destination.lexically_relative(root)))
        throw refuse();
    // The folders that exist already, with their links followed. A name on
    // the way that could not be looked at throws (FileError): it is not said
    // to lead outside.
    const fs::path resolvedRoot = Paths::resolvedPath(root);
    const fs::path resolvedParent = Paths::resolvedPath(destination.parent_path());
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

// Removes what a failed download wrote: the files and folders it noted, and
// the partial files of its listing, so that a hub's failure leaves nothing.
// Each is reached from the repository's folder without following a link, and
// only a file or a link itself is removed, never what a link leads to.
void removeFailedDownload(DownloadRecord &record, const fs::path &repoFolder, const std::vector<std::string> &relativePaths)
{
    std::optional<ConfinedFolder> repository;
    try {
        repository = ConfinedFolder::openIfPresent(repoFolder);
    } catch (const ConfinedFileError &) {
    }
    for (const std::string &relative : relativePaths) {
        if (!repository || !ConfinedFolder::isInside(relative))
            continue;
        for (const char *side : {".partial", ".partial.etag"}) {
            try {
                repository->remove(relative + side);
            } catch (const ConfinedFileError &) {
                // A folder in its place, or a link on its way: not the download's.
            }
        }
    }
    const std::size_t removed = record.removeWritten(DownloadRecord::Scope::thisRun);
    logger().info("Removed the " + std::to_string(removed) + " files the failed download wrote in " + repoFolder.string());
}

// What one run of loadModelsOnce did: whether it downloaded, and which
// model it was loading when it failed.
struct Attempt
{
    bool downloaded = false;
    std::optional<std::string> failedModel;
};

// Whether a link (never followed) stands where the model's folder belongs;
// false when nothing does or the look failed, which says nothing of a link.
bool isLinkInPlace(const fs::path &place)
{
    try {
        const std::optional<FileIO::Status> status = FileIO::statusAt(place);
        return status && status->type == FileIO::Status::Type::link;
    } catch (const FileError &) {
        return false;
    }
}

// Whether the failure is a refusal of bytes read whole (or of what stands
// where a model's file belongs): the only failure that may remove or fetch
// again what a download wrote. A failure of the moment, or one that names no
// cause, keeps every file as it is.
bool isRefusalOfContent(const std::exception &error)
{
    return knownCauseOf(error) == FailureCause::content;
}

// Throws a model's load failure again in words that say which model, why,
// what became of its files and how to make it anew.
[[noreturn]] void throwLoadFailure(const std::exception &error, const std::string &model, const fs::path &repoFolder,
                                   bool removed, const std::string &convertCommand)
{
    std::string text;
    const std::optional<FailureCause> cause = knownCauseOf(error);
    if (cause && isOfTheMoment(*cause)) {
        // What may pass (a read error, too many open files, memory) is no
        // fault of the files: said as what it is, with no advice to convert.
        text = model + " in " + repoFolder.string() + " cannot be loaded now: " + error.what() +
               ". Its files are kept as they are; loading it again may succeed";
    } else if (!cause) {
        // Nothing says whose fault it is: the files are not taken for refused.
        text = model + " in " + repoFolder.string() + " did not load: " + error.what() + ". Its files are kept as they are";
    } else {
        text = removed ? "The downloaded " + model + " does not load: " + error.what() + ". What the download wrote was removed"
                       : model + " in " + repoFolder.string() + " does not load: " + error.what() +
                             ". Lumora did not download it, so the folder is kept as it is";
        // A link where the model's folder belongs is never followed:
        // converting again is not what mends it.
        if (isLinkInPlace(repoFolder / model))
            text += "; Lumora never reads a model through a link: put the folder it leads to in its place";
        else if (!convertCommand.empty())
            text += removed ? "; convert the models with " + convertCommand : "; convert the models again with " + convertCommand;
    }
    text += ".";
    logger().error(text);
    // Called while `error` is handled: it goes along, so that its cause is kept.
    if (const auto *model = dynamic_cast<const MLModelError *>(&error))
        std::throw_with_nested(MLModelError(text, model->kind()));
    if (const auto *platform = dynamic_cast<const PlatformError *>(&error)) {
        PlatformError described(platform->domain(), platform->code(), text, platform->underlying());
        described.setFilePath(platform->filePath());
        std::throw_with_nested(described);
    }
    std::throw_with_nested(std::runtime_error(text));
}

// A model that does not load: one this attempt downloaded goes again, one the user placed stays.
[[noreturn]] void failLoad(const std::exception &error, const Attempt &attempt, const fs::path &repoFolder,
                           const std::string &convertCommand)
{
    // Files that could not be read now, or whose failure names no cause, were
    // not refused: they stay. So does everything when the record of what the
    // download wrote cannot be read now.
    bool remove = attempt.downloaded && isRefusalOfContent(error);
    if (remove) {
        try {
            DownloadRecord(repoFolder, DownloadRecord::Keeping::inFolder).removeWritten();
        } catch (const std::exception &unread) {
            logger().warning("What downloads wrote in " + repoFolder.string() + " could not be looked at now (" +
                             unread.what() + "); every file there is kept");
            remove = false;
        }
    }
    throwLoadFailure(error, *attempt.failedModel, repoFolder, remove, convertCommand);
}

// A failure no second run would change: the hub is too slow, or its listing is refused.
bool endsTheLoad(const std::exception &error)
{
    // Models too large for the memory there is would be no smaller fetched again.
    if (const auto *model = dynamic_cast<const MLModelError *>(&error); model && model->kind() == MLModelError::Kind::tooLarge)
        return true;
    if (dynamic_cast<const ModelHubTree::ListingError *>(&error))
        return true;
    const auto *download = dynamic_cast<const DownloadError *>(&error);
    return download && (download->kind() == DownloadError::Kind::tooSlow ||
                        download->kind() == DownloadError::Kind::refusedListing);
}

// Refuses, before anything is written, a listing that would create more files
// or folders than one model download may, that names a file of Lumora's own
// bookkeeping, or that lists a file larger than the repository allows for its kind.
void checkListing(Repo repo, const std::vector<std::string> &relativePaths, const std::vector<RemoteFile> &files)
{
    const std::string name = repo.folderName();
    for (const RemoteFile &file : files) {
        if (ModelHubRules::namesBookkeeping(file.path))
            throw DownloadError::refusedListing(name, "it lists " + ModelHubRules::shownName(file.path) +
                                                          ", a name Lumora keeps for its own files");
    }
    if (relativePaths.size() > static_cast<std::size_t>(ModelHubRules::downloadFileLimit))
        throw DownloadError::refusedListing(name, "it lists " + std::to_string(relativePaths.size()) +
                                                      " files, more than the " +
                                                      std::to_string(ModelHubRules::downloadFileLimit) +
                                                      " one model download may create");
    std::set<std::string> folders;
    for (const std::string &path : relativePaths) {
        for (fs::path folder = fs::path(path).parent_path(); !folder.empty(); folder = folder.parent_path())
            folders.insert(folder.generic_string());
    }
    if (folders.size() > static_cast<std::size_t>(ModelHubRules::downloadFolderLimit))
        throw DownloadError::refusedListing(name, "its files lie in " + std::to_string(folders.size()) +
                                                      " folders, more than the " +
                                                      std::to_string(ModelHubRules::downloadFolderLimit) +
                                                      " one model download may create");
    for (const RemoteFile &file : files) {
        if (const auto reason = ModelHubRules::oversized(file.path, file.size, repo.weightsByteLimit()))
            throw DownloadError::refusedListing(name, "it lists " + *reason);
    }
}

LoadedModels loadModelsOnce(Repo repo, const std::vector<std::string> &modelNames, const fs::path &directory,
                            MLComputeUnits computeUnits, const LoadOptions &options, Attempt &attempt)
{
    SystemInfo::logOnce(logger());
    FileIO::createFolders(directory);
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
        attempt.downloaded = true;
        ModelHub::download(repo, directory, download);
    } else {
        logger().info("Found " + repo.folderName() + " locally, no download needed");
        report(options.progressHandler, 0.5, DownloadPhase::downloading(0, 0));
    }

    const MLModelConfiguration configuration{computeUnits, true};
    SonexaPrograms::install();
    for (const std::string &name : modelNames) {
        attempt.failedModel = name;
        ModelCache::validateCompiledModelLayout(repoFolder / name, name);
    }
    attempt.failedModel.reset();
    // Each model's folder is opened once from the repository's folder,
    // without following a link to it; the speaker models are checked
    // together, and against the memory there is, before either is read, and
    // loaded from the folders that were checked.
    const auto asked = [&](const char *name) { return std::find(modelNames.begin(), modelNames.end(), name) != modelNames.end(); };
    // The speaker models' files as they were weighed, by model name.
    std::map<std::string, ModelFolder::Inspection> weighed;
    const ConfinedFolder repository = ModelFolder::open(repoFolder);
    if (repo.value() == Repo::Case::diarizer && asked(ModelNames::Diarizer::segmentationFile) &&
        asked(ModelNames::Diarizer::embeddingFile)) {
        const std::pair<const char *, const char *> files[] = {{"SpeakerSegmentation", ModelNames::Diarizer::segmentationFile},
                                                               {"SpeakerEmbedding", ModelNames::Diarizer::embeddingFile}};
        std::vector<ModelSet::Place> places;
        for (const auto &[program, file] : files) {
            attempt.failedModel = file;
            places.push_back({program, ModelFolder::openInside(repository, file)});
        }
        attempt.failedModel.reset();
        const MemoryBudget budget = options.memoryBudget ? options.memoryBudget() : MemoryBudget::current();
        ModelSet::Inspections accepted;
        if (const std::optional<ModelSet::Refusal> refused = SpeakerModelSet::refusal(places, budget, &accepted)) {
            // A folder's refusal names its place; the load failed at that
            // model. A refusal for memory is the fault of neither folder.
            for (const auto &[program, file] : files) {
                if (refused->kind != ModelSet::Refusal::Kind::memory && refused->program == program)
                    attempt.failedModel = file;
            }
            // The read that failed goes along, so that its cause is kept.
            if (refused->error) {
                try {
                    std::rethrow_exception(refused->error);
                } catch (...) {
                    std::throw_with_nested(MLModelError(refused->reason, refused->errorKind));
                }
            }
            throw MLModelError(refused->reason, refused->errorKind);
        }
        for (const auto &[program, file] : files)
            weighed.emplace(file, std::move(accepted.at(program)));
    }
    LoadedModels models;
    const double count = static_cast<double>(modelNames.size());
    for (std::size_t i = 0; i < modelNames.size(); ++i) {
        const std::string &name = modelNames[i];
        attempt.failedModel = name;
        report(options.progressHandler, 0.5 + 0.5 * static_cast<double>(i) / count, DownloadPhase::compiling(name));
        const auto start = std::chrono::steady_clock::now();
        const auto checked = weighed.find(name);
        models[name] = checked != weighed.end() ? MLModel::load(checked->second, configuration)
                                                : MLModel::load(ModelFolder::openInside(repository, name), configuration);
        attempt.failedModel.reset();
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
    const fs::path repoFolder = directory / repo.folderName();
    Attempt first;
    try {
        return loadModelsOnce(repo, modelNames, directory, computeUnits, options, first);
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
        if (endsTheLoad(error)) {
            // Nothing was fetched for models refused for memory: the line says why they were not loaded.
            const auto *model = dynamic_cast<const MLModelError *>(&error);
            const bool forMemory = model && model->kind() == MLModelError::Kind::tooLarge;
            logger().warning((forMemory ? "Not loaded, too large for the memory there is: " : "Download failed: ") + description);
            throw;
        }
        const std::optional<FailureCause> cause = knownCauseOf(error);
        if (!first.failedModel) {
            // Before a model was named: a look at the folder, the memory
            // figure or the host that failed, or a failure that names no
            // cause, keeps everything as it is and is not run again here.
            // Only the hub's answer (a listing without a model, a hub that
            // failed) is asked once more; nothing is purged for it.
            if (cause != FailureCause::content && cause != FailureCause::remote) {
                logger().warning("Load failed; the model cache is kept as it is: " + description);
                throw;
            }
            logger().warning("First load failed: " + description);
            logger().info("Asking the hub again\u2026");
        } else {
            // A model that could not be read now, or whose failure names no
            // cause, is not fetched again over its files: said as what it is.
            if (cause != FailureCause::content)
                failLoad(error, first, repoFolder, options.convertCommand);
            // Fetching the same files again would not make them load.
            if (first.downloaded)
                failLoad(error, first, repoFolder, options.convertCommand);
            // Only the downloads' own files are purged: with none of them
            // there, the models are the user's. A record that cannot be read
            // now tells nothing apart: everything stays.
            std::size_t written = 0;
            try {
                written = DownloadRecord(repoFolder, DownloadRecord::Keeping::inFolder).writtenCount();
            } catch (const std::exception &unread) {
                logger().warning("What downloads wrote in " + repoFolder.string() + " could not be looked at now (" +
                                 unread.what() + "); every file there is kept");
                failLoad(error, first, repoFolder, options.convertCommand);
            }
            if (written == 0)
                failLoad(error, first, repoFolder, options.convertCommand);
            // A link in a model's place is the user's too: a download would not replace it.
            if (isLinkInPlace(repoFolder / *first.failedModel))
                failLoad(error, first, repoFolder, options.convertCommand);
            logger().warning("First load failed: " + description);
            logger().info("Deleting cache and re-downloading\u2026");
            ModelCache::purgeCorruptedCache(repoFolder);
        }
    }
    Attempt second;
    try {
        return loadModelsOnce(repo, modelNames, directory, computeUnits, options, second);
    } catch (const std::exception &error) {
        if (!second.failedModel || RetryPolicy::isCancellation(error))
            throw;
        failLoad(error, second, repoFolder, options.convertCommand);
    }
}

void download(Repo repo, const fs::path &directory, const DownloadOptions &options)
{
    const std::string label = "download(" + repo.folderName() + ")";
    if (offlineMode())
        throw DownloadError::networkDisabled(label);
    logger().info("Downloading " + repo.folderName() + " from HuggingFace...");

    const HubSession chosen = options.configuration ? *options.configuration : session();
    const fs::path repoFolder = directory / repo.folderName();
    DownloadContext context = options.context;
    if (!context.progress && context.progressFloor)
        context.progress = std::make_shared<ProgressWatch>(*context.progressFloor, *context.clock);

    std::set<std::string> names = ModelNames::getRequiredModelNames(repo, options.variant);
    names.insert(options.additionalModelNames.begin(), options.additionalModelNames.end());
    const std::optional<std::string> subPath = repo.subPath();
    std::vector<std::string> prefixes;
    for (const std::string &name : names)
        prefixes.push_back(subPath ? *subPath + "/" + name + "/" : name + "/");

    report(options.progressHandler, 0.0, DownloadPhase::listing());
    const HFTreeLister::Fetch fetch = HFTreeLister::fetch(chosen, context);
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
    std::vector<std::string> relativePaths;
    for (const RemoteFile &file : files) {
        std::string relative = file.path;
        if (subPath && startsWith(relative, *subPath + "/"))
            relative = relative.substr(subPath->size() + 1);
        relativePaths.push_back(std::move(relative));
    }
    checkListing(repo, relativePaths, files);
    std::int64_t totalBytes = 0;
    for (const RemoteFile &file : files)
        totalBytes += std::max<std::int64_t>(file.size, 0);

    DownloadRecord record(repoFolder, DownloadRecord::Keeping::inFolder);
    const ProgressReporter reporter{options.progressHandler, 0.5};
    const int count = static_cast<int>(files.size());
    std::int64_t doneBytes = 0;
    try {
        record.makeFolders(repoFolder);
        for (int i = 0; i < count; ++i) {
            const RemoteFile &file = files[static_cast<std::size_t>(i)];
            const fs::path destination = destinationInside(repoFolder, relativePaths[static_cast<std::size_t>(i)]);

            FileDownloader::EnsureOptions ensure;
            ensure.blockedPaths = FileDownloader::BlockedPaths::recover;
            ensure.modelsRoot = directory;
            ensure.configuration = options.configuration;
            ensure.weightsByteLimit = repo.weightsByteLimit();
            ensure.record = &record;
            if (options.progressHandler)
                ensure.onBytes = reporter.liveBytesCallback(doneBytes, totalBytes, i, count);
            const auto outcome = FileDownloader::ensure(file, repo.remotePath(), destination, ensure, context);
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
    } catch (...) {
        // What the hub sent and was refused, or a hub that failed, leaves
        // nothing of this run. A cancelled download, a look or read that
        // failed here (a partial file that cannot be read now, too many open
        // files) and a failure that names no cause keep every file and
        // partial byte for the next call to resume.
        const std::exception_ptr failure = std::current_exception();
        const std::optional<FailureCause> cause = knownCauseOf(failure);
        if (!RetryPolicy::isCancellation(failure) && (cause == FailureCause::content || cause == FailureCause::remote))
            removeFailedDownload(record, repoFolder, relativePaths);
        throw;
    }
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
    std::vector<std::string> paths;
    for (const RemoteFile &file : files)
        paths.push_back(file.path);
    checkListing(repo, paths, files);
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

namespace {

// Removes the folder and all it holds; what could not be removed or looked at
// stays, and is said.
void removeFolder(const fs::path &folder)
{
    try {
        FileIO::removeTree(folder);
    } catch (const FileError &error) {
        logger().warning(std::string("Not all of ") + folder.string() + " was removed: " + error.what());
    }
}

} // namespace

void clearCache(Repo repo, const fs::path &directory)
{
    removeFolder(directory / repo.folderName());
}

void clearAllCaches()
{
    removeFolder(MLModelConfigurationUtils::defaultModelsDirectory());
    removeFolder(Paths::homeDirectory() / ".cache" / "sonexa");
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
