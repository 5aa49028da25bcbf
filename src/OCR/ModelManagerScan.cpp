// The scan of ModelManager: what the models folder holds, looked at through
// ConfinedFolder on the scan queue.
#include "OCR/ModelManager.h"

#include "Orvane/Core/SpeechModelSet.h"
#include "Platform/Core/BoundedJson.h"
#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/ExceptionDescription.h"
#include "Platform/Core/FailureCause.h"
#include "Platform/Core/RetryPause.h"
#include "Platform/Core/StopSignal.h"
#include "Platform/ML/ModelFolder.h"

#include <algorithm>
#include <limits>

namespace fs = std::filesystem;

namespace {

using FolderReport = ModelManager::FolderReport;
using FolderState = ModelManager::FolderState;

// A speech model's configuration is a few kilobytes: an object of sizes and
// names with a few short lists (tokens to suppress, forced ids).
constexpr std::uint64_t largestConfiguration = 1024 * 1024;
// The folders below a model folder that count towards its disk usage, and the
// entries listed in all of them together: a model folder holds a few compiled
// models of a few files. Bounded over the whole folder, not per folder, since
// every job waits for a scan.
constexpr int deepestUsage = 4;
constexpr std::size_t mostUsageEntries = 4096;

BoundedJson::Limits configurationLimits()
{
    BoundedJson::Limits limits;
    limits.deepest = 8;
    limits.longestString = 4096;
    limits.mostEntries = [](int depth, const std::string &) -> std::size_t { return depth == 1 ? 1024 : 8192; };
    return limits;
}

std::string compiledName(const char *name)
{
    return std::string(name) + ".mlmodelc";
}

// Why the configuration does not count: one still being written, or cut short,
// does not parse; one that is no plain file, or too large, is never read.
std::optional<std::string> configurationProblem(const ConfinedFolder &folder)
{
    const std::string name = ModelManager::configName;
    std::string text;
    try {
        text = folder.readFile(name, largestConfiguration);
    } catch (const ConfinedFileError &error) {
        // A read that failed now says nothing of the file: the look fails as
        // that. A confined folder's refusal always names its cause.
        if (error.failureCause() != FailureCause::content)
            throw;
        if (error.kind() == ConfinedFileError::Kind::missing)
            return name + " is missing";
        return error.reason();
    }
    nlohmann::json parsed;
    try {
        parsed = BoundedJson::parse(text, configurationLimits());
    } catch (const BoundedJson::Error &error) {
        // The parser's own messages name positions and tokens; a bound says which it is.
        if (error.kind() == BoundedJson::Error::Kind::syntax)
            return name + " is not a whole JSON object";
        return name + " is not valid: " + error.what();
    }
    if (!parsed.is_object())
        return name + " is not a whole JSON object";
    return std::nullopt;
}

// Whether a compiled model folder holds the former form's archive and no weights of ours.
bool isFormerForm(const ConfinedFolder &model)
{
    return model.entry(ModelFolder::formerArchiveName).has_value() && !model.entry(ModelFolder::weightsName).has_value();
}

// What a model folder holds, its model weighed against `budget`. Throws
// ConfinedFileError when it changes under the look.
FolderReport examine(const ConfinedFolder &folder, const MemoryBudget &budget)
{
    // Files being copied in, or cut short, count as incomplete, so that
    // neither the list nor the queue takes a model before it can load.
    std::optional<std::string> problem = configurationProblem(folder);
    bool compiled = false;
    bool ours = false;
    bool former = false;
    for (const char *name : ModelManager::requiredModels) {
        const std::string modelName = compiledName(name);
        const std::optional<ConfinedEntry> entry = folder.entry(modelName);
        const bool present = entry && entry->type == ConfinedEntry::Type::folder;
        compiled = compiled || present || folder.entry(std::string(name) + ".mlpackage").has_value();
        if (present) {
            const ConfinedFolder model = folder.folder(modelName);
            ours = ours || model.entry(ModelFolder::weightsName).has_value();
            former = former || isFormerForm(model);
        }
        if (problem)
            continue;
        if (entry && !present)
            problem = modelName + (entry->type == ConfinedEntry::Type::link ? " is a link, not a folder" : " is not a folder");
        else if (!present)
            problem = modelName + " is missing";
    }
    // The whole model, as the engine will load it: each compiled model runs
    // the program of its name, they agree with each other, and together they
    // fit in the memory the process can have.
    std::optional<ModelSet::Refusal> refusal;
    if (!problem)
        refusal = SpeechModelSet::refusal(folder, budget);
    if (refusal && refusal->kind == ModelSet::Refusal::Kind::memory)
        return {FolderState::tooLarge, oneLine(refusal->reason)};
    // A file that could not be read now (a read error, too many open files,
    // memory), or whose failure names no cause, was not refused: the look
    // failed, and is made again.
    if (refusal && refusal->error && knownCauseOf(refusal->error) != FailureCause::content)
        return {FolderState::unreadable, oneLine(refusal->reason)};
    if (refusal)
        problem = refusal->reason;
    if (!problem)
        return {FolderState::installed, {}};
    // Archives that carry their own program are never run, whatever else the folder holds.
    if (former)
        return {FolderState::formerForm, oneLine(*problem)};
    // Compiled models without a single weights file of ours are the hub's other format.
    return {compiled && !ours ? FolderState::otherFormat : FolderState::incomplete, oneLine(*problem)};
}

// Whether a report says what the folder alone makes so, which stays so
// until the folder changes; a model too large for the memory there is now
// may fit later in the same folder.
bool isSettled(FolderState state)
{
    return state == FolderState::incomplete || state == FolderState::otherFormat || state == FolderState::formerForm;
}

// What a look that failed with `error` says: a refusal of what the folder
// holds (a link or nothing where a file belongs) is the folder's, incomplete;
// any other failure (a read error, too many open files, memory) is of the
// moment, unreadable, and said as what it is. One that names no cause
// refuses nothing either: it is unreadable too, so that nothing of the
// folder is taken for refused (or removed) for it, and it is looked at again.
FolderReport failedLook(const std::exception &error)
{
    const auto *confined = dynamic_cast<const ConfinedFileError *>(&error);
    const std::string said = oneLine(confined ? confined->reason() : describeFailure(error));
    return {knownCauseOf(error) == FailureCause::content ? FolderState::incomplete : FolderState::unreadable, said};
}

// No bound on memory: the folder alone is judged.
MemoryBudget unbounded()
{
    MemoryBudget budget;
    budget.machineBytes = std::numeric_limits<std::uint64_t>::max();
    budget.availableBytes = std::numeric_limits<std::uint64_t>::max();
    return budget;
}

// The sizes and modification times of the model files, each looked at
// without following a link: a file rewritten, or a folder replaced, changes
// it. Throws ConfinedFileError when a look fails: what is there is unknown.
std::string identityOf(const ConfinedFolder &folder)
{
    std::string identity;
    const auto add = [&identity](const ConfinedFolder *in, const char *name) {
        const std::optional<ConfinedEntry> entry = in ? in->entry(name) : std::nullopt;
        if (!entry || entry->type != ConfinedEntry::Type::file) {
            identity += "-;";
            return;
        }
        identity += std::to_string(entry->size) + ":" + std::to_string(entry->modified.time_since_epoch().count()) + ";";
    };
    add(&folder, ModelManager::configName);
    for (const char *name : ModelManager::requiredModels) {
        std::optional<ConfinedFolder> model;
        try {
            model = folder.folderIfPresent(compiledName(name));
        } catch (const ConfinedFileError &error) {
            // A link or a file in its place: no model files of its own. A
            // look that failed goes on up.
            if (error.failureCause() != FailureCause::content)
                throw;
        }
        add(model ? &*model : nullptr, ModelFolder::weightsName);
        add(model ? &*model : nullptr, ModelFolder::descriptionName);
    }
    return identity;
}

// The bytes of the plain files below `folder`, links not followed, listing
// at most `entriesLeft` entries on the whole walk.
std::int64_t bytesBelow(const ConfinedFolder &folder, int depth, std::size_t &entriesLeft)
{
    std::int64_t bytes = 0;
    const ConfinedFolder::Listing listing = folder.list(entriesLeft);
    entriesLeft -= listing.entries.size();
    for (const ConfinedEntry &entry : listing.entries) {
        if (entry.type == ConfinedEntry::Type::file) {
            bytes += std::int64_t(entry.size);
        } else if (entry.type == ConfinedEntry::Type::folder && depth < deepestUsage && entriesLeft > 0) {
            try {
                bytes += bytesBelow(folder.folder(entry.name), depth + 1, entriesLeft);
            } catch (const ConfinedFileError &) {
                // Gone or replaced by a link while it was counted.
            }
        }
    }
    return bytes;
}

std::int64_t bytesBelow(const ConfinedFolder &folder)
{
    std::size_t entriesLeft = mostUsageEntries;
    return bytesBelow(folder, 1, entriesLeft);
}

} // namespace

ModelManager::FolderReport ModelManager::examineFolder(const fs::path &folder, const std::optional<MemoryBudget> &budget)
{
    std::optional<ConfinedFolder> opened;
    try {
        opened = ConfinedFolder::openIfPresent(folder);
    } catch (const ConfinedFileError &error) {
        if (error.failureCause() != FailureCause::content)
            return failedLook(error);
        return {FolderState::missing, {}};
    }
    if (!opened)
        return {FolderState::missing, {}};
    try {
        return examine(*opened, budget.value_or(unbounded()));
    } catch (const std::exception &error) {
        return failedLook(error);
    }
}

ModelManager::Scan ModelManager::unusableScan(const fs::path &modelsFolder, const std::exception &error,
                                             const std::map<std::string, Settled> &settled,
                                             const std::map<std::string, ModelFolderStamp> &seen)
{
    Scan scan;
    // No model can be used there: each of the catalogue's says why.
    scan.unusable = "the models folder " + oneLine(error.what());
    scan.unusableCause = knownCauseOf(error);
    for (const WhisperModel &model : WhisperModel::availableModels()) {
        scan.states[model.id] = FolderState::missing;
        scan.problems[model.id] = scan.unusable;
    }
    // Seen when it is mended. What earlier looks settled of its folders
    // stands: nothing was seen to change.
    scan.watched.push_back(modelsFolder.parent_path());
    scan.settled = settled;
    scan.seen = seen;
    return scan;
}

ModelManager::Scan ModelManager::scanFolder(const fs::path &modelsFolder, const MemoryBudget &budget, const StopSignal &stop,
                                            const std::map<std::string, Settled> &settled,
                                            const std::map<std::string, ModelFolderStamp> &seen, Clock::SteadyTime now)
{
    Scan scan;
    std::optional<ConfinedFolder> models;
    ConfinedFolder::Listing listing;
    try {
        models = ConfinedFolder::openIfPresent(modelsFolder);
        if (models)
            listing = models->list(mostListed);
    } catch (const ConfinedFileError &error) {
        return unusableScan(modelsFolder, error, settled, seen);
    }
    if (!models)
        return scan;
    scan.watched.push_back(modelsFolder);
    scan.isListingCut = listing.isCut;

    // The catalogue's own models are always looked at; other folders (a
    // conversion's partial folder, the download tree, folders of the user's)
    // up to a bound, in the order of their names.
    std::vector<std::string> others;
    for (const ConfinedEntry &entry : listing.entries) {
        if (entry.type == ConfinedEntry::Type::folder && !WhisperModel::isKnown(entry.name))
            others.push_back(entry.name);
    }
    std::sort(others.begin(), others.end());
    if (others.size() > mostExamined) {
        scan.skipped = others.size() - mostExamined;
        others.resize(mostExamined);
    }
    std::vector<std::string> names;
    for (const WhisperModel &model : WhisperModel::availableModels())
        names.push_back(model.id);
    names.insert(names.end(), others.begin(), others.end());

    for (const std::string &name : names) {
        if (stop.isRequested())
            return scan;
        // A folder that could not be read now is looked at again once its
        // pause is over, the pause growing with each such look in a row, or
        // at once when it changes.
        const auto known = settled.find(name);
        const bool due = known != settled.end() && known->second.lookAgainAt && now >= *known->second.lookAgainAt;
        const auto unreadable = [&](const FolderReport &report, const ModelFolderStamp &stamp) {
            const int failedLooks = known != settled.end() && known->second.lookAgainAt ? known->second.failedLooks + 1 : 1;
            scan.settled.emplace(name, Settled{stamp, report, now + RetryPause::after(failedLooks), failedLooks});
        };
        // Changed under the look (removed, or a link put in its place): the
        // next look tells. Not looked at or opened now (too many open files):
        // that tells no change, so what was settled stands until its pause is
        // over; else it waits out a pause as a folder that could not be read.
        const auto lookFailed = [&](const std::exception &error) {
            FolderReport report = failedLook(error);
            if (report.state == FolderState::unreadable) {
                if (known != settled.end() && !due) {
                    report = known->second.report;
                    scan.settled.emplace(name, known->second);
                } else {
                    unreadable(report, ModelFolderStamp());
                }
            }
            scan.states[name] = report.state;
            scan.problems[name] = report.problem;
        };
        std::optional<ConfinedEntry> entry;
        try {
            entry = models->entry(name);
        } catch (const ConfinedFileError &error) {
            // What lies at the name is unknown: it may be there.
            scan.present.insert(name);
            lookFailed(error);
            continue;
        }
        if (!entry)
            continue;
        scan.present.insert(name);
        // A model folder that is a link is never followed: it may lead anywhere.
        if (entry->type != ConfinedEntry::Type::folder) {
            scan.states[name] = FolderState::incomplete;
            scan.problems[name] = name + (entry->type == ConfinedEntry::Type::link ? " is a link, not a folder" : " is not a folder");
            continue;
        }
        try {
            const ConfinedFolder folder = models->folder(name);
            // A folder that did not load when last looked at, and has not
            // changed since, still does not: a waiting job's looks read
            // nothing of it until it changes. A report is kept only when the
            // folder stood still through the look that made it, and for the
            // settling time before (since an earlier look stamped it alike).
            // A stamp that could not be taken whole tells no change: the
            // report stands until its pause is over.
            const ModelFolderStamp stamp = ModelFolderStamp::of(folder);
            const auto earlier = seen.find(name);
            const ModelFolderStamp &since = earlier != seen.end() && earlier->second == stamp ? earlier->second : stamp;
            scan.seen.emplace(name, since);
            FolderReport report;
            if (known != settled.end() && (known->second.stamp == stamp || !stamp.isWhole()) && !due) {
                report = known->second.report;
                scan.settled.emplace(name, known->second);
            } else {
                try {
                    report = examine(folder, budget);
                } catch (const std::exception &error) {
                    report = failedLook(error);
                }
                const ModelFolderStamp after = ModelFolderStamp::of(folder);
                if (report.state == FolderState::unreadable) {
                    unreadable(report, after);
                } else if (isSettled(report.state) && after == stamp && after.isSteadySince(since)) {
                    scan.settled.emplace(name, Settled{stamp, report});
                }
            }
            scan.states[name] = report.state;
            if (!report.problem.empty())
                scan.problems[name] = std::move(report.problem);
            scan.identities[name] = identityOf(folder);
            scan.diskUsage[name] = bytesBelow(folder);
            if (WhisperModel::isKnown(name))
                scan.opened.emplace(name, folder);
            scan.watched.push_back(folder.path());
            for (const char *model : requiredModels) {
                const std::optional<ConfinedEntry> compiled = folder.entry(compiledName(model));
                if (compiled && compiled->type == ConfinedEntry::Type::folder)
                    scan.watched.push_back(folder.path() / compiledName(model));
            }
        } catch (const std::exception &error) {
            lookFailed(error);
        }
    }
    return scan;
}
