#include "OCR/ModelManager.h"

#include "Orvane/Core/Constants.h"
#include "Orvane/Core/Orvane.h"
#include "Orvane/Core/OrvanePrograms.h"
#include "Orvane/Utilities/ModelHubClient.h"
#include "Platform/Core/Console.h"
#include "Platform/Core/ExceptionDescription.h"
#include "Platform/Core/QueuedCall.h"
#include "Platform/Core/ShellWord.h"
#include "Platform/Core/StopSignal.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/ML/ModelFolder.h"
#include "Platform/Services/DownloadRecord.h"
#include "Platform/Services/ModelHubRules.h"
#include "Security/AppPaths.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// The compiled models every speech model folder needs.
constexpr const char *requiredModels[] = {"MelSpectrogram", "AudioEncoder", "TextDecoder"};
constexpr const char *configName = "config.json";

// Why the configuration does not count: one still being written, or cut short, does not parse.
std::optional<std::string> configurationProblem(const fs::path &file)
{
    std::error_code error;
    if (!fs::exists(file, error))
        return std::string(configName) + " is missing";
    std::ifstream stream(file);
    if (!stream)
        return std::string(configName) + " cannot be read";
    const nlohmann::json parsed = nlohmann::json::parse(stream, nullptr, false);
    if (!parsed.is_object())
        return std::string(configName) + " is not a whole JSON object";
    return std::nullopt;
}

// What the log says of a folder in `state` that does not load, before the converter's command.
std::string refusalLogLine(const fs::path &folder, const ModelManager::FolderReport &report)
{
    switch (report.state) {
    case ModelManager::FolderState::formerForm:
        return folder.string() + " holds a speech model in a former format, which carries code, so it is not loaded: "
               "convert its checkpoint again with";
    case ModelManager::FolderState::otherFormat:
        return folder.string() + " holds a speech model in the hub's format, which does not load on Linux: convert its "
               "checkpoint with";
    default:
        return folder.string() + " does not load (" + report.problem + "): convert its checkpoint again with";
    }
}

// The most one model file the hub lists without a size may hold: no file of a
// model is larger than the catalogue's largest model, whose listed size is
// rounded, so a quarter more.
std::int64_t undeclaredWeightsByteLimit()
{
    std::int64_t largest = 0;
    for (const WhisperModel &model : WhisperModel::availableModels())
        largest = std::max(largest, model.sizeBytes);
    return largest + largest / 4;
}

// Why a downloaded folder that the user had before does not count.
constexpr const char *incompleteReason =
    "The downloaded model does not load: its config.json or a model's files are missing or damaged.";

// Why a downloaded folder in this state was removed.
const char *removalReason(ModelManager::FolderState state)
{
    return state == ModelManager::FolderState::otherFormat ? ModelManager::removedOtherFormatReason
                                                            : ModelManager::removedIncompleteReason;
}

// Why a download must not replace `folder`: it holds something that Lumora
// did not download there. None when nothing is there, or only an empty folder
// or one that holds Lumora's own download alone.
std::optional<std::string> foreignContent(const fs::path &folder)
{
    std::error_code error;
    const fs::file_type type = fs::symlink_status(folder, error).type();
    if (type == fs::file_type::not_found)
        return std::nullopt;
    std::string held;
    if (type != fs::file_type::directory) {
        held = "is not a folder";
    } else {
        constexpr std::size_t named = 3;
        const std::vector<fs::path> others = DownloadRecord(folder, DownloadRecord::Keeping::inFolder).othersThanWritten(named + 1);
        if (others.empty())
            return std::nullopt;
        for (std::size_t i = 0; i < others.size() && i < named; ++i)
            held += (i ? ", " : "") + ModelHubRules::shownName(others[i].generic_string());
        held = "holds files that Lumora did not download (" + held + (others.size() > named ? ", \u2026)" : ")");
    }
    return folder.string() + " " + held + ", so the download does not replace it. Move them out of that folder, "
           "or the folder away, and download again.";
}

// Puts the downloaded folder in place of `destination`, which holds nothing or
// only an earlier download of Lumora's: that goes once the new one is in place.
void replaceFolder(const fs::path &downloaded, const fs::path &destination)
{
    std::error_code error;
    if (fs::symlink_status(destination, error).type() == fs::file_type::not_found) {
        fs::rename(downloaded, destination);
        return;
    }
    const fs::path aside = destination.parent_path() / ("." + destination.filename().string() + ".replaced");
    if (fs::exists(aside, error))
        DownloadRecord(aside, DownloadRecord::Keeping::inFolder).removeWritten();
    fs::remove(aside, error);
    fs::rename(destination, aside);
    try {
        fs::rename(downloaded, destination);
    } catch (...) {
        fs::rename(aside, destination, error);
        throw;
    }
    DownloadRecord(aside, DownloadRecord::Keeping::inFolder).removeWritten();
    fs::remove(aside, error);
}

void complete(QObject *context, const ModelManager::Completion &completion, std::optional<TranscriptionEngineError> error)
{
    if (completion)
        QueuedCall::post(context, [completion, error] { completion(error); });
}

} // namespace

ModelManager &ModelManager::shared()
{
    return SharedInstance<ModelManager>::get(
        [] { return std::make_unique<ModelManager>(AppPaths::dataRoot(), UserDefaults::standard()); });
}

fs::path ModelManager::modelsDirectory(const fs::path &dataRoot)
{
    return dataRoot / "Models" / "Whisper";
}

fs::path ModelManager::hubDownload(const std::string &modelId, const fs::path &downloadBase, const std::string &repo,
                                   const std::function<void(const Progress &)> &progress, const StopSignal &cancel)
{
    RepositoryAccess access;
    access.downloadBase = downloadBase;
    access.endpoint = Constants::defaultRemoteEndpoint();
    access.cancel = &cancel;
    access.undeclaredWeightsByteLimit = undeclaredWeightsByteLimit();
    return Orvane::download(modelId, access, repo, progress);
}

ModelManager::ModelManager(const fs::path &dataRoot, UserDefaults &defaults, Downloader downloader, QObject *parent)
    : QObject(parent), m_defaults(defaults), m_downloader(std::move(downloader)), m_modelsDirectory(modelsDirectory(dataRoot)),
      m_cancel(std::make_unique<StopSignal>())
{
    std::error_code ignored;
    fs::create_directories(m_modelsDirectory, ignored);
    const std::optional<std::string> stored = m_defaults.string(selectedModelKey);
    m_selectedModelId = stored && WhisperModel::isKnown(*stored) ? *stored : WhisperModel::defaultModelId();
    m_rescanTimer.setSingleShot(true);
    m_rescanTimer.setInterval(300);
    connect(&m_rescanTimer, &QTimer::timeout, this, &ModelManager::rescan);
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, [this] { m_rescanTimer.start(); });
    scanForDownloadedModels();
}

ModelManager::~ModelManager()
{
    // The worker is joined as the last member goes; a cancelled transfer ends within 100 ms.
    m_cancel->request();
}

void ModelManager::cancelDownload()
{
    if (m_currentDownload)
        m_cancel->request();
}

void ModelManager::setSelectedModelId(const std::string &modelId)
{
    m_defaults.set(selectedModelKey, modelId);
    if (modelId == m_selectedModelId)
        return;
    m_selectedModelId = modelId;
    emit selectedModelIdChanged();
}

const WhisperModel &ModelManager::selectedModel() const
{
    for (const WhisperModel &model : availableModels()) {
        if (model.id == m_selectedModelId)
            return model;
    }
    return availableModels().front();
}

std::int64_t ModelManager::modelDiskUsage(const std::string &modelId) const
{
    const std::optional<fs::path> folder = modelPath(modelId);
    if (!folder)
        return 0;
    std::int64_t bytes = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(*folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code sizeError;
        if (it->is_regular_file(sizeError))
            bytes += std::int64_t(it->file_size(sizeError));
    }
    return bytes;
}

std::optional<fs::path> ModelManager::modelPath(const std::string &modelId) const
{
    const fs::path folder = m_modelsDirectory / modelId;
    std::error_code error;
    if (fs::symlink_status(folder, error).type() == fs::file_type::not_found || error)
        return std::nullopt;
    return folder;
}

QStringList ModelManager::downloadedModelIdList() const
{
    QStringList ids;
    for (const std::string &id : m_downloadedModelIds)
        ids.append(QString::fromStdString(id));
    return ids;
}

ModelManager::FolderReport ModelManager::examineFolder(const fs::path &folder)
{
    std::error_code error;
    if (!fs::is_directory(folder, error))
        return {FolderState::missing, {}};
    // Files being copied in, or cut short, count as incomplete, so that
    // neither the list nor the queue takes a model before it can load.
    std::optional<std::string> problem = configurationProblem(folder / configName);
    // With the programs known, each description is held to what its program runs on.
    OrvanePrograms::install();
    bool compiled = false;
    bool ours = false;
    bool former = false;
    for (const char *name : requiredModels) {
        const std::string modelName = std::string(name) + ".mlmodelc";
        const fs::path model = folder / modelName;
        const bool present = fs::is_directory(model, error);
        compiled = compiled || present || fs::exists(folder / (std::string(name) + ".mlpackage"), error);
        ours = ours || fs::exists(model / ModelFolder::weightsName, error);
        former = former || ModelFolder::isFormerForm(model);
        if (problem)
            continue;
        if (!present) {
            problem = modelName + " is missing";
        } else if (std::optional<std::string> refusal = ModelFolder::refusal(model)) {
            // Said with the model it concerns, whether or not the reason names its folder.
            problem = refusal->find(model.string()) == std::string::npos ? modelName + ": " + *refusal : *refusal;
        }
    }
    if (!problem)
        return {FolderState::installed, {}};
    // Archives that carry their own program are never run, whatever else the folder holds.
    if (former)
        return {FolderState::formerForm, oneLine(*problem)};
    // Compiled models without a single weights file of ours are the hub's other format.
    return {compiled && !ours ? FolderState::otherFormat : FolderState::incomplete, oneLine(*problem)};
}

std::string ModelManager::incompleteFolderReason(const std::string &problem)
{
    return "This model's folder does not load: " + problem + ". Convert its checkpoint again with " + converterScript +
           " as shown; nothing in the folder was changed.";
}

std::optional<std::string> ModelManager::folderProblem(const std::string &modelId) const
{
    const auto found = m_folderProblems.find(modelId);
    if (found == m_folderProblems.end() || found->second.empty())
        return std::nullopt;
    return found->second;
}

std::string ModelManager::converterArguments(const std::string &modelId) const
{
    const fs::path folder = m_modelsDirectory / modelId;
    std::error_code error;
    const bool present = fs::symlink_status(folder, error).type() != fs::file_type::not_found && !error;
    std::string arguments;
    const auto &models = availableModels();
    const auto model = std::find_if(models.begin(), models.end(), [&](const WhisperModel &entry) { return entry.id == modelId; });
    if (model == models.end()) {
        arguments = "CHECKPOINT VOCABULARY --output " + shellWord(folder.string());
    } else {
        arguments = model->checkpointFile() + " " + model->vocabularyFile();
        // The converter writes below the data root's models folder unless told another.
        if (m_modelsDirectory.lexically_normal() != modelsDirectory(AppPaths::resolveDataRoot()).lexically_normal())
            arguments += " --models-dir " + shellWord(m_modelsDirectory.string());
    }
    if (present)
        arguments += " --replace";
    return arguments;
}

std::map<std::string, ModelManager::FolderState> ModelManager::inspectCatalogueListing(const std::vector<std::string> &paths)
{
    std::map<std::string, FolderState> forms;
    for (const WhisperModel &model : WhisperModel::availableModels())
        forms[model.id] = inspectListing(model.id, paths);
    return forms;
}

ModelManager::FolderState ModelManager::inspectListing(const std::string &modelId, const std::vector<std::string> &paths)
{
    // The download takes the one repository folder whose name ends in the id.
    std::set<std::string> folders;
    std::set<std::string> files;
    for (const std::string &path : paths) {
        const std::size_t slash = path.find('/');
        if (slash == std::string::npos || !std::string_view(path).substr(0, slash).ends_with(modelId))
            continue;
        folders.insert(path.substr(0, slash));
        files.insert(path.substr(slash + 1));
    }
    if (folders.size() != 1)
        return FolderState::missing;
    bool loadable = files.contains(configName);
    bool compiled = false;
    bool ours = false;
    bool former = false;
    for (const char *name : requiredModels) {
        const std::string model = std::string(name) + ".mlmodelc/";
        const bool listed = std::any_of(files.begin(), files.end(), [&](const std::string &file) { return file.starts_with(model); });
        const bool data = files.contains(model + ModelFolder::weightsName) && files.contains(model + ModelFolder::descriptionName);
        compiled = compiled || listed;
        ours = ours || data;
        former = former || (files.contains(model + ModelFolder::formerArchiveName) && !data);
        loadable = loadable && data;
    }
    if (loadable)
        return FolderState::installed;
    // A listing of archives that carry their own program is never offered.
    if (former)
        return FolderState::formerForm;
    return compiled && !ours ? FolderState::otherFormat : FolderState::incomplete;
}

std::vector<std::string> ModelManager::hubListing(const StopSignal &cancel)
{
    ModelHubClient::Options options;
    options.endpoint = Constants::defaultRemoteEndpoint();
    options.cancel = &cancel;
    // The same folders a download of each model looks for.
    std::vector<std::string> globs;
    for (const WhisperModel &model : availableModels())
        globs.push_back("*" + model.id + "/*");
    return ModelHubClient(options).getFilenames(modelRepo, globs);
}

ModelManager::FolderState ModelManager::folderState(const std::string &modelId) const
{
    const auto found = m_folderStates.find(modelId);
    return found == m_folderStates.end() ? FolderState::missing : found->second;
}

std::optional<std::string> ModelManager::downloadError(const std::string &modelId) const
{
    const auto found = m_downloadErrors.find(modelId);
    if (found == m_downloadErrors.end())
        return std::nullopt;
    return found->second;
}

std::string ModelManager::folderIdentity(const std::string &modelId) const
{
    const fs::path folder = m_modelsDirectory / modelId;
    std::string identity;
    // Every file is written anew when a model is converted or copied in, so
    // the files' times and sizes change with the folder's content.
    const auto add = [&identity](const fs::path &path) {
        std::error_code sizeError, timeError;
        const auto size = fs::file_size(path, sizeError);
        const auto written = fs::last_write_time(path, timeError);
        identity += sizeError || timeError
                        ? std::string("-;")
                        : std::to_string(size) + ":" + std::to_string(written.time_since_epoch().count()) + ";";
    };
    add(folder / configName);
    for (const char *name : requiredModels) {
        add(folder / (std::string(name) + ".mlmodelc") / ModelFolder::weightsName);
        add(folder / (std::string(name) + ".mlmodelc") / ModelFolder::descriptionName);
    }
    return identity;
}

void ModelManager::scanForDownloadedModels()
{
    std::map<std::string, FolderState> states;
    std::map<std::string, std::string> problems;
    std::error_code error;
    for (fs::directory_iterator it(m_modelsDirectory, error), end; !error && it != end; it.increment(error)) {
        std::error_code entryError;
        if (!it->is_directory(entryError))
            continue;
        const std::string id = it->path().filename().string();
        FolderReport report = examineFolder(it->path());
        states[id] = report.state;
        if (!report.problem.empty())
            problems[id] = std::move(report.problem);
    }
    if (error) {
        states.clear();
        problems.clear();
    }
    std::set<std::string> found;
    for (const auto &[id, state] : states) {
        if (state == FolderState::installed)
            found.insert(id);
        // A catalogue model's folder that does not load is said once, when it
        // is first seen so, not at every look of the queue that waits for it.
        // Other folders (a conversion's partial folder, the download tree) are
        // not models of the catalogue; only the former form is said for them.
        const auto known = m_folderStates.find(id);
        const bool newlySo = known == m_folderStates.end() || known->second != state;
        const bool said = state == FolderState::formerForm ||
                          (WhisperModel::isKnown(id) && (state == FolderState::incomplete || state == FolderState::otherFormat));
        if (newlySo && said) {
            const auto problem = problems.find(id);
            const FolderReport report{state, problem == problems.end() ? std::string() : problem->second};
            Console::log("ModelManager", refusalLogLine(m_modelsDirectory / id, report) + " " + converterScript + " " +
                                             converterArguments(id) + " (Settings > Audio shows the command)");
        }
    }
    const bool changed = found != m_downloadedModelIds || states != m_folderStates || problems != m_folderProblems;
    m_folderStates = std::move(states);
    m_folderProblems = std::move(problems);
    m_downloadedModelIds = std::move(found);
    watchFolders();
    if (changed)
        emit downloadedModelIdsChanged();
}

void ModelManager::rescan()
{
    scanForDownloadedModels();
}

void ModelManager::watchFolders()
{
    // The models folder sees folders come and go (a conversion moves its
    // finished folder into place); each model folder and its compiled model
    // folders see files copied in.
    QStringList wanted{QString::fromStdString(m_modelsDirectory.string())};
    std::error_code error;
    for (fs::directory_iterator it(m_modelsDirectory, error), end; !error && it != end; it.increment(error)) {
        std::error_code entryError;
        if (!it->is_directory(entryError))
            continue;
        wanted.append(QString::fromStdString(it->path().string()));
        for (const char *name : requiredModels) {
            const fs::path model = it->path() / (std::string(name) + ".mlmodelc");
            if (fs::is_directory(model, entryError))
                wanted.append(QString::fromStdString(model.string()));
        }
    }
    const QStringList watched = m_watcher.directories();
    QStringList gone;
    for (const QString &path : watched) {
        if (!wanted.contains(path))
            gone.append(path);
    }
    if (!gone.isEmpty())
        m_watcher.removePaths(gone);
    QStringList added;
    for (const QString &path : wanted) {
        if (!watched.contains(path))
            added.append(path);
    }
    if (!added.isEmpty())
        m_watcher.addPaths(added);
}

void ModelManager::setCurrentDownload(std::optional<ModelDownloadProgress> progress)
{
    m_currentDownload = std::move(progress);
    emit currentDownloadChanged();
}

void ModelManager::downloadModel(const std::string &modelId, Completion completion)
{
    if (m_currentDownload) {
        complete(this, completion, TranscriptionEngineError::modelDownloadFailed("A download is already in progress"));
        return;
    }
    if (!WhisperModel::isKnown(modelId)) {
        complete(this, completion, TranscriptionEngineError::modelNotFound(modelId));
        return;
    }
    // A folder of the user's is never replaced: said before anything is fetched.
    if (const std::optional<std::string> refusal = foreignContent(m_modelsDirectory / modelId)) {
        m_downloadErrors[modelId] = *refusal;
        Console::print("ModelManager: Download refused: " + *refusal);
        setCurrentDownload(std::nullopt);
        complete(this, completion, TranscriptionEngineError::modelDownloadFailed(*refusal));
        return;
    }
    Console::print("ModelManager: Starting download of " + modelId);
    m_downloadErrors.erase(modelId);
    setCurrentDownload(ModelDownloadProgress{modelId, 0, 0, 0});
    // The last download has ended (its end cleared m_currentDownload), so nothing reads the signal now.
    m_cancel->reset();

    const EarlierFolder earlier = modelPath(modelId) ? EarlierFolder::present : EarlierFolder::absent;
    m_worker.post([this, modelId, completion, earlier, base = m_modelsDirectory, downloader = m_downloader] {
        // Each report becomes a main-thread update, queued before the end of
        // the download, so the end always comes last.
        const auto report = [this, modelId](const Progress &progress) {
            const ModelDownloadProgress update{modelId, progress.fractionCompleted(), progress.completedUnitCount(),
                                               progress.totalUnitCount()};
            QueuedCall::post(this, [this, update] {
                if (m_currentDownload && m_currentDownload->modelId == update.modelId)
                    setCurrentDownload(update);
            });
        };
        try {
            const fs::path folder = downloader(modelId, base, modelRepo, report, *m_cancel);
            QueuedCall::post(this, [this, modelId, folder, earlier, completion] {
                finishDownload(modelId, folder, earlier, completion);
            });
        } catch (const std::exception &error) {
            if (m_cancel->isRequested()) {
                QueuedCall::post(this, [this, modelId, completion] { endCancelledDownload(modelId, completion); });
                return;
            }
            const std::string description = error.what();
            QueuedCall::post(this, [this, modelId, description, completion] { failDownload(modelId, description, completion); });
        }
    });
}

void ModelManager::endCancelledDownload(const std::string &modelId, const Completion &completion)
{
    // Stopped as the user asked: no failure to report or to keep for the model.
    setCurrentDownload(std::nullopt);
    Console::print("ModelManager: Download of " + modelId + " cancelled");
    if (completion)
        completion(TranscriptionEngineError::cancelled());
}

void ModelManager::failDownload(const std::string &modelId, const std::string &description, const Completion &completion)
{
    m_downloadErrors[modelId] = description;
    setCurrentDownload(std::nullopt);
    Console::print("ModelManager: Download failed: " + description);
    if (completion)
        completion(TranscriptionEngineError::modelDownloadFailed(description));
}

void ModelManager::finishDownload(const std::string &modelId, const fs::path &downloaded, EarlierFolder earlier,
                                  const Completion &completion)
{
    Console::print("ModelManager: Downloaded to " + downloaded.string());
    const fs::path destination = m_modelsDirectory / modelId;
    bool madeDestination = earlier == EarlierFolder::absent;
    if (downloaded != destination) {
        // Only the hub client's own download tree is ever moved from.
        const fs::path downloadTree = m_modelsDirectory / "models";
        if (!ModelHubRules::liesInside(downloaded, downloadTree) || ModelHubRules::liesInside(downloadTree, downloaded)) {
            failDownload(modelId, "The downloaded folder " + downloaded.string() + " lies outside " + downloadTree.string(), completion);
            return;
        }
        const auto removeDownloadTree = [&downloadTree] {
            std::error_code ignored;
            if (fs::exists(downloadTree, ignored))
                fs::remove_all(downloadTree, ignored);
        };
        // A folder that does not load never replaces what the user has: it goes with the download tree.
        if (const FolderState arrived = inspectFolder(downloaded); arrived != FolderState::installed) {
            removeDownloadTree();
            Console::print("ModelManager: Removed the download of " + modelId + ", which does not load");
            failDownload(modelId, removalReason(arrived), completion);
            return;
        }
        // A folder of the user's that came while the download ran stays too.
        if (const std::optional<std::string> refusal = foreignContent(destination)) {
            removeDownloadTree();
            failDownload(modelId, *refusal, completion);
            return;
        }
        // Noted before the move, which keeps each file's identity: a record
        // that cannot be written fails the download while it is still in the
        // download tree, which then goes.
        try {
            DownloadRecord(downloaded, DownloadRecord::Keeping::inFolder).noteWholeFolder();
        } catch (const std::exception &error) {
            removeDownloadTree();
            failDownload(modelId, error.what(), completion);
            return;
        }
        try {
            replaceFolder(downloaded, destination);
        } catch (const std::exception &error) {
            failDownload(modelId, error.what(), completion);
            return;
        }
        madeDestination = true;
        Console::print("ModelManager: Moved model to " + destination.string());
        removeDownloadTree();
    }
    scanForDownloadedModels();
    if (const FolderState state = folderState(modelId); state != FolderState::installed) {
        // The folder in place holds no model this build loads. Only a folder
        // this download put there is removed; one the user had stays.
        if (!madeDestination) {
            failDownload(modelId, state == FolderState::otherFormat ? otherFormatReason : incompleteReason, completion);
            return;
        }
        std::error_code error;
        fs::remove_all(destination, error);
        scanForDownloadedModels();
        if (error) {
            failDownload(modelId, "The downloaded model does not load and could not be removed: " + error.message(), completion);
            return;
        }
        Console::print("ModelManager: Removed " + destination.string() + ", which does not load");
        failDownload(modelId, removalReason(state), completion);
        return;
    }
    setCurrentDownload(std::nullopt);
    Console::print("ModelManager: Model " + modelId + " ready at " + destination.string());
    if (completion)
        completion(std::nullopt);
}

void ModelManager::deleteModel(const std::string &modelId)
{
    const std::optional<fs::path> folder = modelPath(modelId);
    if (!folder)
        throw TranscriptionEngineError::modelNotFound(modelId);
    fs::remove_all(*folder);
    m_downloadErrors.erase(modelId);
    scanForDownloadedModels();
    if (modelId == m_selectedModelId)
        setSelectedModelId(WhisperModel::defaultModelId());
    Console::print("ModelManager: Deleted model " + modelId);
}
