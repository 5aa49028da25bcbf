#include "OCR/ModelManager.h"

#include "Orvane/Core/Constants.h"
#include "Orvane/Core/Orvane.h"
#include "Orvane/Utilities/ModelHubClient.h"
#include "Platform/Core/Console.h"
#include "Platform/Core/ConverterCommand.h"
#include "Platform/Core/ExceptionDescription.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Core/QueuedCall.h"
#include "Platform/Core/RetryPause.h"
#include "Platform/Core/StopSignal.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/ML/ModelFolder.h"
#include "Platform/Services/DownloadRecord.h"
#include "Platform/Services/ModelHubRules.h"
#include "Security/AppPaths.h"

#include <algorithm>
#include <string_view>


namespace fs = std::filesystem;

namespace {

// Whether what keeps a folder from loading is a link where a folder or file
// of the model belongs: converting again is not what mends it.
bool isLinkFault(const std::string &problem)
{
    return problem.find(" is a link, not a ") != std::string::npos;
}

constexpr const char *linkAdvice = "Lumora never reads a model through a link: put what the link leads to in its place";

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
    case ModelManager::FolderState::tooLarge:
        return folder.string() + " is not loaded: its model " + report.problem;
    default:
        if (isLinkFault(report.problem))
            return folder.string() + " does not load (" + report.problem + "): " + linkAdvice;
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
std::string removalReason(ModelManager::FolderState state)
{
    return state == ModelManager::FolderState::otherFormat ? ModelManager::removedOtherFormatReason()
                                                            : std::string(ModelManager::removedIncompleteReason);
}

// Why a download must not replace `folder`: it holds something that Lumora
// did not download there. None when nothing is there, or only an empty folder
// or one that holds Lumora's own download alone. Throws FileError or
// ConfinedFileError when the folder, or a name in it, could not be looked at:
// what it holds is unknown then, and nothing replaces it.
std::optional<std::string> foreignContent(const fs::path &folder)
{
    const std::optional<FileIO::Status> status = FileIO::statusAt(folder);
    if (!status)
        return std::nullopt;
    std::string held;
    if (status->type != FileIO::Status::Type::folder) {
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

// Empties the folder `name` of `models` of what Lumora downloaded into it and
// removes it once empty; a link at the name is removed itself. What could not
// be looked at, and anything of the user's, stays.
void removeEarlierDownload(const ConfinedFolder &models, const std::string &name)
{
    const std::optional<ConfinedEntry> entry = models.entry(name);
    if (!entry)
        return;
    if (entry->type != ConfinedEntry::Type::folder) {
        models.remove(name);
        return;
    }
    DownloadRecord(models.path() / name, DownloadRecord::Keeping::inFolder).removeWritten();
    models.removeFolderIfEmpty(name);
}

// Puts the downloaded folder in place of `destination`, which holds nothing or
// only an earlier download of Lumora's: that goes once the new one is in place.
void replaceFolder(const fs::path &downloaded, const fs::path &destination)
{
    if (FileIO::renameIfAbsent(downloaded, destination))
        return;
    const ConfinedFolder models(destination.parent_path());
    const std::string aside = "." + destination.filename().string() + ".replaced";
    removeEarlierDownload(models, aside);
    FileIO::rename(destination, models.path() / aside);
    try {
        FileIO::rename(downloaded, destination);
    } catch (...) {
        try {
            FileIO::rename(models.path() / aside, destination);
        } catch (const std::exception &error) {
            Console::print("ModelManager: The earlier download stays at " + (models.path() / aside).string() + ": " + error.what());
        }
        throw;
    }
    removeEarlierDownload(models, aside);
}

// What a download says of a folder it could not look at: nothing of it was
// taken for gone, refused or replaced.
std::string couldNotBeLookedAt(const fs::path &folder, const std::exception &error)
{
    return folder.string() + " could not be looked at (" + oneLine(describeFailure(error)) +
           "), so nothing was downloaded or replaced. Download it again once it can be read.";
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

ModelManager::ModelManager(const fs::path &dataRoot, UserDefaults &defaults, Downloader downloader, QObject *parent,
                           MemoryBudgetSource memoryBudget, Clock &clock)
    : QObject(parent), m_defaults(defaults), m_downloader(std::move(downloader)), m_memoryBudget(std::move(memoryBudget)),
      m_modelsDirectory(modelsDirectory(dataRoot)), m_clock(clock),
      m_cancel(std::make_unique<StopSignal>()), m_scanStop(std::make_unique<StopSignal>())
{
    // A folder that cannot be made is said by the scan that follows.
    m_scans.post([folder = m_modelsDirectory] {
        try {
            FileIO::createFolders(folder);
        } catch (const FileError &) {
        }
    });
    const std::optional<std::string> stored = m_defaults.string(selectedModelKey);
    m_selectedModelId = stored && WhisperModel::isKnown(*stored) ? *stored : WhisperModel::defaultModelId();
    m_rescanTimer.setSingleShot(true);
    m_rescanTimer.setInterval(300);
    connect(&m_rescanTimer, &QTimer::timeout, this, [this] { rescan(); });
    m_lookAgainTimer.setSingleShot(true);
    connect(&m_lookAgainTimer, &QTimer::timeout, this, [this] { rescan(); });
    startScan();
}

ModelManager::~ModelManager()
{
    // Both queues are joined as the last members go; a cancelled transfer
    // ends within 100 ms, a scan at its next folder.
    m_cancel->request();
    m_scanStop->request();
}

void ModelManager::requestStopScans()
{
    m_scansStopped = true;
    m_scanStop->request();
    m_rescanTimer.stop();
    m_lookAgainTimer.stop();
}

bool ModelManager::stopScans(std::chrono::steady_clock::time_point deadline)
{
    requestStopScans();
    if (m_scans.stopBy(deadline))
        return true;
    Console::print("ModelManager: The scan of the models folder did not stop in time; it is abandoned with the process");
    return false;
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
    const auto found = m_scan.diskUsage.find(modelId);
    return found == m_scan.diskUsage.end() ? 0 : found->second;
}

std::optional<fs::path> ModelManager::modelPath(const std::string &modelId) const
{
    if (!m_scan.present.contains(modelId))
        return std::nullopt;
    return m_modelsDirectory / modelId;
}

std::optional<ConfinedFolder> ModelManager::openedModelFolder(const std::string &modelId) const
{
    const auto found = m_scan.opened.find(modelId);
    if (found == m_scan.opened.end())
        return std::nullopt;
    return found->second;
}

QStringList ModelManager::downloadedModelIdList() const
{
    QStringList ids;
    for (const std::string &id : m_downloadedModelIds)
        ids.append(QString::fromStdString(id));
    return ids;
}

namespace {

// How the texts that explain a refusal name the speech model converter.
std::string speechConverter()
{
    return ConverterCommand::scriptWord(ConverterCommand::Converter::speechModel);
}

} // namespace

std::string ModelManager::otherFormatReason()
{
    return "This model's format does not load on Linux. Convert a checkpoint with " + speechConverter() + ".";
}

std::string ModelManager::removedOtherFormatReason()
{
    return "The downloaded model's format does not load on Linux, so it was removed. Convert a checkpoint with " +
           speechConverter() + ".";
}

std::string ModelManager::formerFormReason()
{
    return "This model is in a former format, which carries code, so Lumora does not load it. Convert its checkpoint "
           "again with " + speechConverter() + "; nothing in the folder was changed.";
}

std::string ModelManager::incompleteFolderReason(const std::string &problem)
{
    if (isLinkFault(problem))
        return "This model's folder does not load: " + problem + ". " + linkAdvice + "; nothing in the folder was changed.";
    return "This model's folder does not load: " + problem + ". Convert its checkpoint again with " + speechConverter() +
           " as shown; nothing in the folder was changed.";
}

std::string ModelManager::unreadableFolderReason(const std::string &problem)
{
    return "This model's folder cannot be read now: " + problem +
           ". Lumora looks at it again shortly, and its jobs run once it can be read; nothing in the folder was changed.";
}

std::string ModelManager::unusableModelsFolderReason(const std::string &problem, std::optional<FailureCause> cause)
{
    if (!cause)
        return "No speech model can be used now: " + problem + ". Lumora looks at the folder again a few times; nothing in "
               "it was changed.";
    if (*cause != FailureCause::content)
        return "No speech model can be used now: " + problem + ". Lumora looks at the folder again shortly; nothing in it "
               "was changed.";
    return "No speech model can be used: " + problem + ". Make it a folder of its own (not a link that leads back to "
           "itself or to a file); nothing in it was changed.";
}

std::optional<std::string> ModelManager::folderProblem(const std::string &modelId) const
{
    const auto found = m_scan.problems.find(modelId);
    if (found == m_scan.problems.end() || found->second.empty())
        return std::nullopt;
    return found->second;
}

bool ModelManager::cannotBeReadNow(const std::string &modelId) const
{
    if (!m_scan.unusable.empty())
        return !m_scan.unusableCause || isOfTheMoment(*m_scan.unusableCause);
    return folderState(modelId) == FolderState::unreadable;
}

std::optional<Clock::Duration> ModelManager::pauseBeforeNextLook(const std::string &modelId) const
{
    std::optional<Clock::SteadyTime> until = m_scan.unusableLookAgainAt;
    if (m_scan.unusable.empty()) {
        const auto settled = m_scan.settled.find(modelId);
        if (settled != m_scan.settled.end() && folderState(modelId) == FolderState::unreadable)
            until = settled->second.lookAgainAt;
    }
    const Clock::SteadyTime now = m_clock.steadyNow();
    if (!until || now >= *until)
        return std::nullopt;
    return *until - now;
}

std::string ModelManager::converterCommand(const std::string &modelId) const
{
    ConverterCommand command(ConverterCommand::Converter::speechModel);
    const auto &models = availableModels();
    const auto model = std::find_if(models.begin(), models.end(), [&](const WhisperModel &entry) { return entry.id == modelId; });
    if (model == models.end()) {
        command.argument("CHECKPOINT").argument("VOCABULARY").folder("--output", m_modelsDirectory / modelId, {});
    } else {
        // The command may be pasted into a shell with neither Lumora's
        // LUMORA_DATA_DIR nor its XDG_DATA_HOME, where the converter picks the
        // data root in the account's home: any other folder is named.
        const fs::path accountData = ConverterCommand::accountDataHome();
        command.argument(model->checkpointFile())
            .argument(model->vocabularyFile())
            .folder("--models-dir", m_modelsDirectory,
                    accountData.empty() ? fs::path() : modelsDirectory(accountData / "com.lumora.Lumora"));
    }
    if (modelPath(modelId))
        command.flag("--replace");
    return command.text();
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
    const auto found = m_scan.states.find(modelId);
    return found == m_scan.states.end() ? FolderState::missing : found->second;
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
    const auto found = m_scan.identities.find(modelId);
    return found == m_scan.identities.end() ? std::string() : found->second;
}

void ModelManager::rescan()
{
    if (m_scansStopped)
        return;
    if (m_scanRunning) {
        m_scanWanted = true;
        return;
    }
    startScan();
}

void ModelManager::rescan(std::function<void()> then)
{
    if (m_scansStopped)
        return;
    // The running scan may have looked before the caller's change: the next one has not.
    m_scanWaiters.push_back({m_scansStarted + 1, std::move(then)});
    rescan();
}

void ModelManager::noteLoadFault(const std::string &modelId, const ModelFolderStamp &folder, const std::string &problem)
{
    m_loadFaults[modelId] = {{folder, {FolderState::incomplete, oneLine(problem)}}, m_scansStarted};
    rescan();
}

void ModelManager::startScan()
{
    m_scanRunning = true;
    const std::uint64_t scan = ++m_scansStarted;
    // What earlier looks and loads found of folders that do not load: a
    // folder still as it was then is not read again.
    std::map<std::string, Settled> settled = m_scan.settled;
    for (const auto &[id, fault] : m_loadFaults)
        settled[id] = fault.settled;
    m_scans.post([this, scan, folder = m_modelsDirectory, &stop = *m_scanStop, &clock = m_clock, budget = m_memoryBudget,
                  settled = std::move(settled), seen = m_scan.seen] {
        if (stop.isRequested())
            return;
        // Whatever fails the look, the scan ends and says so: a scan that
        // never ended would keep every later one from starting.
        Scan result;
        try {
            result = scanFolder(folder, budget(), stop, settled, seen, clock.steadyNow());
        } catch (const std::exception &error) {
            result = unusableScan(folder, error, settled, seen);
        }
        if (stop.isRequested())
            return;
        QueuedCall::post(this, [this, scan, result = std::move(result)]() mutable { applyScan(scan, std::move(result)); });
    });
}

void ModelManager::applyScan(std::uint64_t scan, Scan result)
{
    if (m_scansStopped)
        return;
    m_scanRunning = false;
    std::erase_if(m_loadFaults, [scan](const auto &fault) { return fault.second.scansBefore < scan; });
    std::set<std::string> found;
    for (const auto &[id, state] : result.states) {
        if (state == FolderState::installed)
            found.insert(id);
    }
    // A model too large for the memory there is stays so, said as it was
    // first, while only the free memory's figure changes: it is said again
    // when its folder changes, or once it fits and then no longer does.
    const auto tooLarge = [](const Scan &scan, const std::string &id) {
        const auto state = scan.states.find(id);
        const auto identity = scan.identities.find(id);
        return state != scan.states.end() && state->second == FolderState::tooLarge && scan.problems.contains(id)
                   ? std::optional(identity == scan.identities.end() ? std::string() : identity->second)
                   : std::nullopt;
    };
    for (auto &[id, problem] : result.problems) {
        const std::optional<std::string> identity = tooLarge(result, id);
        if (identity && identity == tooLarge(m_scan, id))
            problem = m_scan.problems.at(id);
    }
    const bool changed = !m_hasScanned || found != m_downloadedModelIds || result.states != m_scan.states ||
                         result.problems != m_scan.problems;
    // What changed in a folder between the scan's look and its watch is seen by one more scan.
    if (watchFolders(result.watched))
        m_scanWanted = true;
    // A models folder that could not be read now is looked at again after a
    // pause that grows with each such look in a row, as a model's folder is.
    // One whose failure named no cause is looked at again so only a few
    // times; then its change is waited for.
    const auto looksAgain = [](const Scan &scan) {
        return !scan.unusable.empty() && (!scan.unusableCause || isOfTheMoment(*scan.unusableCause));
    };
    if (looksAgain(result)) {
        result.unusableFailedLooks = looksAgain(m_scan) ? m_scan.unusableFailedLooks + 1 : 1;
        if (result.unusableCause || result.unusableFailedLooks < mostLooksWithoutCause)
            result.unusableLookAgainAt = m_clock.steadyNow() + RetryPause::after(result.unusableFailedLooks);
    }
    const Scan previous = std::exchange(m_scan, std::move(result));
    logScan(previous);
    scheduleLookAgain();
    m_downloadedModelIds = std::move(found);
    m_hasScanned = true;
    // Asks made while this scan ran: one more scan, started before anything below asks again.
    if (m_scanWanted) {
        m_scanWanted = false;
        startScan();
    }
    if (changed)
        emit downloadedModelIdsChanged();
    std::vector<std::function<void()>> due;
    for (auto waiter = m_scanWaiters.begin(); waiter != m_scanWaiters.end();) {
        if (waiter->scan > scan) {
            ++waiter;
            continue;
        }
        due.push_back(std::move(waiter->work));
        waiter = m_scanWaiters.erase(waiter);
    }
    for (const std::function<void()> &work : due)
        work();
    emit scanFinished();
}

void ModelManager::scheduleLookAgain()
{
    std::optional<Clock::SteadyTime> first = m_scan.unusableLookAgainAt;
    for (const auto &[id, settled] : m_scan.settled) {
        if (settled.lookAgainAt && (!first || *settled.lookAgainAt < *first))
            first = settled.lookAgainAt;
    }
    if (!first) {
        m_lookAgainTimer.stop();
        return;
    }
    const auto pause = std::chrono::ceil<std::chrono::milliseconds>(std::max(*first - m_clock.steadyNow(), Clock::Duration::zero()));
    m_lookAgainTimer.start(pause);
}

void ModelManager::logScan(const Scan &previous) const
{
    const Scan &result = m_scan;
    if (!result.unusable.empty() && result.unusable != previous.unusable)
        Console::log("ModelManager", unusableModelsFolderReason(result.unusable, result.unusableCause));
    if (result.skipped != previous.skipped && result.skipped > 0)
        Console::log("ModelManager", m_modelsDirectory.string() + " holds " + std::to_string(result.skipped) +
                                         " more folders than Lumora looks at beside its own models; they are not examined");
    if (result.isListingCut && !previous.isListingCut)
        Console::log("ModelManager", m_modelsDirectory.string() + " holds more than " + std::to_string(mostListed) +
                                         " entries; only the first " + std::to_string(mostListed) + " are looked at");
    for (const auto &[id, state] : result.states) {
        // A catalogue model's folder that does not load is said once, when it
        // is first seen so, not at every look of the queue that waits for it.
        // Other folders (a conversion's partial folder, the download tree) are
        // not models of the catalogue; only the former form is said for them.
        const auto known = previous.states.find(id);
        const bool newlySo = known == previous.states.end() || known->second != state;
        const bool said = state == FolderState::formerForm ||
                          (WhisperModel::isKnown(id) && (state == FolderState::incomplete || state == FolderState::otherFormat ||
                                                         state == FolderState::tooLarge || state == FolderState::unreadable));
        if (!newlySo || !said)
            continue;
        const auto problem = result.problems.find(id);
        const FolderReport report{state, problem == result.problems.end() ? std::string() : problem->second};
        // A folder that could not be read now is said as that: nothing of it was refused.
        if (state == FolderState::unreadable) {
            Console::log("ModelManager", (m_modelsDirectory / id).string() + " cannot be read now (" + report.problem +
                                             "); it is looked at again, and its jobs wait for it");
            continue;
        }
        // Converting again changes nothing about the memory a model needs, nor about a link.
        if (state == FolderState::tooLarge || (state == FolderState::incomplete && isLinkFault(report.problem))) {
            Console::log("ModelManager", refusalLogLine(m_modelsDirectory / id, report));
            continue;
        }
        Console::log("ModelManager", refusalLogLine(m_modelsDirectory / id, report) + " " + converterCommand(id) +
                                         " (Settings > Audio shows the command)");
    }
}

bool ModelManager::watchFolders(const std::vector<fs::path> &folders)
{
    // The models folder sees folders come and go (a conversion moves its
    // finished folder into place); each model folder and its compiled model
    // folders see files copied in.
    return m_watcher.watch(folders);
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
    Console::print("ModelManager: Starting download of " + modelId);
    m_downloadErrors.erase(modelId);
    setCurrentDownload(ModelDownloadProgress{modelId, 0, 0, 0});
    // The last download has ended (its end cleared m_currentDownload), so nothing reads the signal now.
    m_cancel->reset();

    m_worker.post([this, modelId, completion, base = m_modelsDirectory, downloader = m_downloader] {
        const fs::path destination = base / modelId;
        std::optional<std::string> refusal;
        bool earlierFolder = false;
        try {
            FileIO::createFolders(base);
            // A folder of the user's is never replaced: said before anything is fetched.
            refusal = foreignContent(destination);
            // Only a folder the download made may be removed.
            earlierFolder = FileIO::statusAt(destination).has_value();
        } catch (const std::exception &error) {
            const std::string failure = couldNotBeLookedAt(destination, error);
            QueuedCall::post(this, [this, modelId, failure, completion] { failDownload(modelId, failure, completion); });
            return;
        }
        if (refusal) {
            QueuedCall::post(this, [this, modelId, refusal = *refusal, completion] { refuseDownload(modelId, refusal, completion); });
            return;
        }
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
            const Placement placement = placeDownload(modelId, folder, base, earlierFolder);
            QueuedCall::post(this, [this, modelId, placement, completion] { finishDownload(modelId, placement, completion); });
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

void ModelManager::refuseDownload(const std::string &modelId, const std::string &refusal, const Completion &completion)
{
    m_downloadErrors[modelId] = refusal;
    Console::print("ModelManager: Download refused: " + refusal);
    setCurrentDownload(std::nullopt);
    if (completion)
        completion(TranscriptionEngineError::modelDownloadFailed(refusal));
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

ModelManager::Placement ModelManager::placeDownload(const std::string &modelId, const fs::path &downloaded,
                                                    const fs::path &modelsFolder, bool earlierFolder)
{
    Console::print("ModelManager: Downloaded to " + downloaded.string());
    const fs::path destination = modelsFolder / modelId;
    if (downloaded == destination)
        return {std::nullopt, !earlierFolder};
    // Only the hub client's own download tree is ever moved from.
    const fs::path downloadTree = modelsFolder / "models";
    if (!ModelHubRules::liesInside(downloaded, downloadTree) || ModelHubRules::liesInside(downloadTree, downloaded))
        return {"The downloaded folder " + downloaded.string() + " lies outside " + downloadTree.string(), false};
    // The download tree holds only what the hub client fetched: once the
    // model is in place, or refused whole, it goes. What could not be removed
    // stays, said in the log.
    const auto removeDownloadTree = [&downloadTree] {
        try {
            FileIO::removeTree(downloadTree);
        } catch (const FileError &error) {
            Console::print("ModelManager: Not all of the download tree was removed: " + std::string(error.what()));
        }
    };
    const FolderReport arrived = examineFolder(downloaded);
    // Not looked at is not refused: the download stays where it is, nothing
    // replaces the model's folder, and a download again takes up what was
    // fetched.
    if (arrived.state == FolderState::unreadable) {
        Console::print("ModelManager: The download of " + modelId + " could not be looked at (" + arrived.problem +
                       "); it is kept in " + downloadTree.string());
        return {"The downloaded model could not be looked at (" + arrived.problem +
                    "); nothing of it was removed. Download it again: what was fetched is kept.",
                false};
    }
    // A folder that does not load never replaces what the user has: it goes with the download tree.
    if (arrived.state != FolderState::installed) {
        removeDownloadTree();
        Console::print("ModelManager: Removed the download of " + modelId + ", which does not load");
        return {removalReason(arrived.state), false};
    }
    // A folder of the user's that came while the download ran stays too.
    try {
        if (const std::optional<std::string> refusal = foreignContent(destination)) {
            removeDownloadTree();
            return {*refusal, false};
        }
    } catch (const std::exception &error) {
        return {couldNotBeLookedAt(destination, error), false};
    }
    // Noted before the move, which keeps each file's identity: a record
    // that cannot be written fails the download while it is still in the
    // download tree, which then goes.
    try {
        DownloadRecord(downloaded, DownloadRecord::Keeping::inFolder).noteWholeFolder();
    } catch (const std::exception &error) {
        removeDownloadTree();
        return {std::string(error.what()), false};
    }
    try {
        replaceFolder(downloaded, destination);
    } catch (const std::exception &error) {
        return {std::string(error.what()), false};
    }
    Console::print("ModelManager: Moved model to " + destination.string());
    removeDownloadTree();
    return {std::nullopt, true};
}

void ModelManager::finishDownload(const std::string &modelId, const Placement &placement, const Completion &completion)
{
    if (placement.failure) {
        failDownload(modelId, *placement.failure, completion);
        return;
    }
    // The folder in place counts once the catalogue has looked at it.
    rescan([this, modelId, made = placement.madeDestination, completion] { settleDownload(modelId, made, completion); });
}

void ModelManager::settleDownload(const std::string &modelId, bool madeDestination, const Completion &completion)
{
    const fs::path destination = m_modelsDirectory / modelId;
    const FolderState state = folderState(modelId);
    if (state == FolderState::installed) {
        setCurrentDownload(std::nullopt);
        Console::print("ModelManager: Model " + modelId + " ready at " + destination.string());
        if (completion)
            completion(std::nullopt);
        return;
    }
    // A folder in place that could not be looked at now (itself, or the
    // models folder) stays: the catalogue looks at it again, and it counts
    // once it can be read.
    if (state == FolderState::unreadable || cannotBeReadNow(modelId)) {
        failDownload(modelId,
                     "The downloaded model could not be looked at (" + folderProblem(modelId).value_or("a look failed") +
                         "); it was kept, and counts once it can be read.",
                     completion);
        return;
    }
    // Only a folder whose bytes were read whole and refused is removed, and
    // only one this download put there; one the user had stays, and so does
    // one too large for the memory there is now.
    const bool refused =
        state == FolderState::incomplete || state == FolderState::otherFormat || state == FolderState::formerForm;
    if (!madeDestination || !refused) {
        std::string reason = state == FolderState::otherFormat ? otherFormatReason() : std::string(incompleteReason);
        if (state == FolderState::tooLarge || state == FolderState::missing)
            reason = "The downloaded model cannot be used now: " + folderProblem(modelId).value_or("it is not in place") +
                     "; it was kept.";
        failDownload(modelId, reason, completion);
        return;
    }
    m_worker.post([this, modelId, destination, state, completion] {
        std::string failure;
        try {
            FileIO::removeTree(destination);
        } catch (const FileError &error) {
            failure = error.what();
        }
        QueuedCall::post(this, [this, modelId, destination, state, failure, completion] {
            rescan([this, modelId, destination, state, failure, completion] {
                if (!failure.empty()) {
                    failDownload(modelId, "The downloaded model does not load and could not be removed: " + failure, completion);
                    return;
                }
                Console::print("ModelManager: Removed " + destination.string() + ", which does not load");
                failDownload(modelId, removalReason(state), completion);
            });
        });
    });
}

void ModelManager::deleteModel(const std::string &modelId)
{
    const std::optional<fs::path> folder = modelPath(modelId);
    if (!folder)
        throw TranscriptionEngineError::modelNotFound(modelId);
    FileIO::removeTree(*folder);
    m_downloadErrors.erase(modelId);
    // Gone now; the next scan confirms it.
    m_scan.present.erase(modelId);
    m_scan.states.erase(modelId);
    m_scan.problems.erase(modelId);
    m_scan.identities.erase(modelId);
    m_scan.diskUsage.erase(modelId);
    m_scan.settled.erase(modelId);
    m_loadFaults.erase(modelId);
    m_downloadedModelIds.erase(modelId);
    emit downloadedModelIdsChanged();
    rescan();
    if (modelId == m_selectedModelId)
        setSelectedModelId(WhisperModel::defaultModelId());
    Console::print("ModelManager: Deleted model " + modelId);
}
