#pragma once

#include "Audio/ModelFolderStamp.h"
#include "OCR/ModelDownloadProgress.h"
#include "OCR/TranscriptionEngineError.h"
#include "OCR/WhisperModel.h"
#include "Orvane/Utilities/Progress.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/FailureCause.h"
#include "Platform/Core/FolderWatcher.h"
#include "Platform/Core/MemoryBudget.h"
#include "Platform/Core/SerialQueue.h"
#include "Platform/Core/SharedInstance.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class StopSignal;
class UserDefaults;

// The catalogue of the application's four speech models: which are
// downloaded, the running download, deletion, and the user's selected model
// (the one for jobs queued without a model).
//
// On disk a model is the folder <data root>/Models/Whisper/<model id>,
// holding the repository folder's files (the models, "config.json" and the
// tokenizer files). It counts as downloaded (installed) only when it holds a
// model this build loads: "config.json" and, in each required compiled model
// folder, a whole description and weights file (see ModelFolder), whose
// compiled models each name the program of their place, agree with each
// other, and fit together in the memory the process can have
// (SpeechModelSet; a model that does not fit is tooLarge). A folder of
// compiled models without weights of ours (the hub's own format) is another
// format, and one with former archives ("model.pt") the former form: both are
// shown as such and never used.
// The models folder and each model folder are watched, so a model added,
// replaced or removed while the application runs is seen within a second.
// Downloads land below <models folder>/models first and are then renamed
// into place, so the models folder must be one file system.
//
// The folder is looked at (scanned) on a queue of the catalogue's own, never
// on the main thread: everything there is read through ConfinedFolder, no
// link inside the models folder is followed, a configuration is read with a
// cap and parsed with its nesting bounded, and beside the catalogue's own
// models only a bounded number of other folders is examined. A model folder
// found not to load (by a look, or by the engine's load with the folder
// steady) is not read again while its stamp (ModelFolderStamp: sizes,
// inodes and times, no content) stays the same, so a job waiting for it
// costs a few fstatat calls a look. One that could not be read now (a read
// error, too many open files: unreadable) is not read again either until
// its pause is over or it changes (a stamp that could not be taken whole
// tells no change); a waiting job does not ask for a look at it, nor at the
// models folder that could not be read now, before its pause is over
// (pauseBeforeNextLook()), and a look is asked for when a pause ends. The
// main thread answers from the latest scan's result; until the first scan
// has answered, the catalogue knows of no model (hasScanned()).
//
// Threads: everything is called and signals on the main thread; a scan runs
// on the catalogue's scan queue, a download on its own worker, and both
// report back there. A running download can be cancelled; the catalogue
// cancels it when it goes, so that Quit never waits on the hub.
class ModelManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString selectedModelId READ selectedModelIdText WRITE setSelectedModelIdText NOTIFY selectedModelIdChanged)
    Q_PROPERTY(QStringList downloadedModelIds READ downloadedModelIdList NOTIFY downloadedModelIdsChanged)
    Q_PROPERTY(bool isDownloading READ isDownloading NOTIFY currentDownloadChanged)

public:
    // What a model's folder holds.
    // formerForm: Lumora's own former form, archives that carry a program of
    // their own, which are never run; the model must be converted again.
    // tooLarge: the folder's model loads, but not within the memory the
    // process can have now (its problem says what it needs and what there is).
    // unreadable: the folder could not be read now (a read error, too many
    // open files, memory that could not be had): nothing of it was refused,
    // and it is looked at again, after pauses that grow with each such look
    // in a row (RetryPause), or at
    // once when it changes.
    enum class FolderState { missing, installed, otherFormat, incomplete, formerForm, tooLarge, unreadable };

    // Fetches the repository folder of `modelId` below `downloadBase` and
    // returns it, reporting the hub client's progress (on any thread). Throws
    // on failure; the error's description is shown to the user. Once `cancel`
    // is requested it gives up within 100 ms.
    using Downloader = std::function<std::filesystem::path(const std::string &modelId, const std::filesystem::path &downloadBase,
                                                           const std::string &repo,
                                                           const std::function<void(const Progress &progress)> &progress,
                                                           const StopSignal &cancel)>;
    // Called on the main thread when a download ends: no error, or why it failed.
    using Completion = std::function<void(std::optional<TranscriptionEngineError> error)>;

    static constexpr const char *selectedModelKey = "selectedWhisperModel";
    // The compiled models every speech model folder needs, and its configuration.
    static constexpr std::array<const char *, 3> requiredModels{"MelSpectrogram", "AudioEncoder", "TextDecoder"};
    static constexpr const char *configName = "config.json";
    static constexpr const char *modelRepo = "quillonhq/orvane-coreml";
    // What a model folder of another format (or a download of one) tells the user.
    static std::string otherFormatReason();
    // What a download whose folder arrived in a form that does not load tells
    // the user: the folder was removed, and why.
    static std::string removedOtherFormatReason();
    static constexpr const char *removedIncompleteReason =
        "The downloaded model does not load: its config.json or a model's files are missing or damaged, so it was removed.";
    // What a folder in the former form tells the user, in its row and in the log.
    static std::string formerFormReason();
    // What a folder that holds the model's files but does not load tells the
    // user in its row: the first thing wrong with it, and the way out.
    static std::string incompleteFolderReason(const std::string &problem);
    // What a folder that could not be read now tells the user in its row.
    static std::string unreadableFolderReason(const std::string &problem);

    // The catalogue of the data root (AppPaths::dataRoot()) and the standard
    // user defaults, made on first use; it lives in the application's Lifetime
    // when one is open (see SharedInstance), so that its watcher and timer go
    // before the application object.
    static ModelManager &shared();
    using Lifetime = SharedInstance<ModelManager>::Lifetime;
    // The models folder of a data root: <data root>/Models/Whisper.
    static std::filesystem::path modelsDirectory(const std::filesystem::path &dataRoot);
    // Orvane::download from the hub at Constants::defaultRemoteEndpoint(), without a token.
    static std::filesystem::path hubDownload(const std::string &modelId, const std::filesystem::path &downloadBase,
                                             const std::string &repo, const std::function<void(const Progress &)> &progress,
                                             const StopSignal &cancel);

    // What the process can have, read at each scan (on the scan queue): a
    // model whose folders do not fit in it is not installed.
    using MemoryBudgetSource = std::function<MemoryBudget()>;
    // Reads the selection, and starts the first scan, which creates the models
    // folder first (ignoring errors).
    // The clock times the pauses before a folder that could not be read is
    // looked at again.
    ModelManager(const std::filesystem::path &dataRoot, UserDefaults &defaults, Downloader downloader = hubDownload,
                 QObject *parent = nullptr, MemoryBudgetSource memoryBudget = MemoryBudget::current, Clock &clock = Clock::system());
    // Cancels a running download and a scan, and waits for both to stop.
    ~ModelManager() override;

    const std::string &selectedModelId() const { return m_selectedModelId; }
    // Stores the id under "selectedWhisperModel" as well.
    void setSelectedModelId(const std::string &modelId);
    const std::set<std::string> &downloadedModelIds() const { return m_downloadedModelIds; }
    const std::optional<ModelDownloadProgress> &currentDownload() const { return m_currentDownload; }
    const std::filesystem::path &modelsDirectory() const { return m_modelsDirectory; }

    bool isDownloading() const { return m_currentDownload.has_value(); }
    static const std::vector<WhisperModel> &availableModels() { return WhisperModel::availableModels(); }
    // The selected model's catalogue entry.
    const WhisperModel &selectedModel() const;
    bool isModelDownloaded(const std::string &modelId) const { return m_downloadedModelIds.contains(modelId); }
    // The bytes of the files below the model's folder, as of the latest scan; 0 without one.
    std::int64_t modelDiskUsage(const std::string &modelId) const;

    // The model's folder when anything was there ("config.json" or not) at the latest scan.
    std::optional<std::filesystem::path> modelPath(const std::string &modelId) const;
    // The model's folder as the latest scan opened and examined it (reached
    // from the models folder without following a link); none when it was not.
    std::optional<ConfinedFolder> openedModelFolder(const std::string &modelId) const;
    // What the model's folder holds, as of the latest scan.
    FolderState folderState(const std::string &modelId) const;
    // What a folder holds and, when it holds no model this build loads, the
    // first thing wrong with it, in one line.
    struct FolderReport
    {
        FolderState state = FolderState::missing;
        std::string problem;
    };
    // What a folder holds, looked at now, through ConfinedFolder: off the main
    // thread. Its model is weighed against `budget` when one is given.
    static FolderReport examineFolder(const std::filesystem::path &folder, const std::optional<MemoryBudget> &budget = std::nullopt);
    static FolderState inspectFolder(const std::filesystem::path &folder) { return examineFolder(folder).state; }
    // Why the model's folder holds no model this build loads, or why no model
    // can be used at all (the models folder itself cannot be used: the model
    // is then missing), as of the latest scan; none when it loads or is not
    // there.
    std::optional<std::string> folderProblem(const std::string &modelId) const;
    // What the row of a model says when the models folder itself cannot be
    // used, from the problem folderProblem() gives and its cause: a folder
    // that is no folder of its own is told to be made one; one that could
    // not be looked at now is said as that, and so is one whose failure
    // named no cause (none), which is looked at again a few times.
    static std::string unusableModelsFolderReason(const std::string &problem,
                                                  std::optional<FailureCause> cause = FailureCause::content);
    // Why the models folder could not be used at the latest scan; none when
    // the failure named no cause.
    std::optional<FailureCause> modelsFolderFaultCause() const { return m_scan.unusableCause; }
    // Whether the model's folder, or the models folder, could not be read now
    // at the latest scan (a read error, too many open files): nothing of it
    // was refused, and the catalogue looks at it again.
    bool cannotBeReadNow(const std::string &modelId) const;
    // What is left of the pause before the catalogue looks again at such a
    // folder by itself; none when it waits out no pause, or the pause is over.
    // A look asked for before then would read what is not due.
    std::optional<Clock::Duration> pauseBeforeNextLook(const std::string &modelId) const;
    // The converter's command that writes the model into its folder here, as
    // it works pasted into a shell from any folder (ConverterCommand): the
    // checkpoint and vocabulary files, "--models-dir" when the models folder
    // is not where the converter writes without Lumora's environment, and
    // "--replace" when a folder is there already. An id outside the catalogue
    // gets "CHECKPOINT VOCABULARY --output <its folder>".
    std::string converterCommand(const std::string &modelId) const;
    // What a download of the model would bring, judged by the same rule from
    // the hub's listing of the repository (paths relative to it): installed
    // when the model's folder lists "config.json" and every required model's
    // description and weights, formerForm when it lists former archives
    // instead, otherFormat for compiled models without either, missing
    // when no folder (or more than one) is the model's.
    static FolderState inspectListing(const std::string &modelId, const std::vector<std::string> &paths);
    // The same judgement for every model of the catalogue, by id.
    static std::map<std::string, FolderState> inspectCatalogueListing(const std::vector<std::string> &paths);
    // The paths of the catalogue models' files in the hub's repository, from
    // the hub at Constants::defaultRemoteEndpoint(). Blocks; throws the hub
    // client's errors, and gives up within 100 ms once `cancel` is requested.
    static std::vector<std::string> hubListing(const StopSignal &cancel);
    // The reason the latest download of the model failed; none after a success.
    std::optional<std::string> downloadError(const std::string &modelId) const;
    // Changes whenever the model's folder is replaced or its model files are
    // rewritten: the sizes and modification times of its model files, as of
    // the latest scan; empty before a scan has seen the folder.
    std::string folderIdentity(const std::string &modelId) const;
    // The engine's load of the model failed, with the folder as `folder`
    // stamps it both before and after the load: what the folder holds does
    // not load, for `problem`. Until the folder changes from that stamp, the
    // catalogue counts the model as incomplete with that problem (never
    // reading the folder again to say so), as its own look would, so that a
    // job waits for the folder to change rather than load it again. Asks for
    // a look at once.
    void noteLoadFault(const std::string &modelId, const ModelFolderStamp &folder, const std::string &problem);
    // Asks for a look at the models folder and returns at once: the scan runs
    // on the scan queue, and its result is applied on the main thread, which
    // signals downloadedModelIdsChanged only when something changed, then
    // scanFinished. Asked for while a scan runs, any number of times: one more
    // scan follows it.
    void rescan();
    // The same, then `then` on the main thread once a scan that began after
    // this call has been applied. It never runs once scans have stopped.
    void rescan(std::function<void()> then);
    // Whether a scan has been applied: until then no model is known.
    bool hasScanned() const { return m_hasScanned; }
    // Stops the scans: the one under way gives up at its next folder, and no
    // other starts. stopScans() waits for it until `deadline`: whether it had
    // ended by then (a scan left running ends with the process). Main thread.
    void requestStopScans();
    bool stopScans(std::chrono::steady_clock::time_point deadline);

    // Downloads one catalogue model and moves it into place. Returns at once;
    // the completion follows on the main thread. Fails at once (still through
    // the completion) while another download runs or for an id outside the
    // catalogue. A downloaded folder that does not load is removed, never
    // moved over the model's folder, and the download fails saying so. The
    // model's folder is replaced only when it is empty or holds an earlier
    // download alone (its DownloadRecord says so): a folder with anything the
    // user put there refuses the download, before anything is fetched, with a
    // line that names the folder (kept as the model's download error).
    void downloadModel(const std::string &modelId, Completion completion = nullptr);

    // Stops the running download, if any: its completion gets the cancelled
    // error, no download error is kept for the model, and no partial files
    // are left behind.
    void cancelDownload();

    // Removes the model's folder. Throws TranscriptionEngineError
    // (modelNotFound) without a folder, and FileError, naming what could not
    // be looked at or removed, when a part of it stays.
    void deleteModel(const std::string &modelId);

signals:
    void selectedModelIdChanged();
    void downloadedModelIdsChanged();
    void currentDownloadChanged();
    // A scan's result has been applied (after downloadedModelIdsChanged, when that changed).
    void scanFinished();

private:
    // A model folder found not to load, and the folder as it was then: while
    // it is still so, the next look says the same without reading it again.
    // A folder that could not be read now is kept so only until
    // lookAgainAt (after failedLooks such looks in a row).
    struct Settled
    {
        ModelFolderStamp stamp;
        FolderReport report;
        std::optional<Clock::SteadyTime> lookAgainAt;
        int failedLooks = 0;
    };
    // What one scan found: a pure function of the models folder (and of
    // what earlier looks settled of folders that have not changed since).
    struct Scan
    {
        std::map<std::string, FolderState> states;
        std::map<std::string, std::string> problems;
        std::map<std::string, std::string> identities;
        std::map<std::string, std::int64_t> diskUsage;
        // Each examined model folder as the scan opened it, reached from the
        // models folder without following a link.
        std::map<std::string, ConfinedFolder> opened;
        // Every name with anything at it that the scan looked at.
        std::set<std::string> present;
        // The folders that do not load and stood still through the look.
        std::map<std::string, Settled> settled;
        // Each examined folder as first stamped alike to how this look found
        // it: how long it has stood still.
        std::map<std::string, ModelFolderStamp> seen;
        // The models folder, and each examined model folder with its compiled
        // model folders; the folder above it while it cannot be used.
        std::vector<std::filesystem::path> watched;
        // The models folder cannot be used (a loop of links, no folder): why.
        std::string unusable;
        std::optional<FailureCause> unusableCause = FailureCause::content;
        // When the models folder that could not be read now is looked at
        // again (after failedLooks such looks in a row).
        std::optional<Clock::SteadyTime> unusableLookAgainAt;
        int unusableFailedLooks = 0;
        // Other folders left unexamined beyond the bound, and whether the listing was cut short.
        std::size_t skipped = 0;
        bool isListingCut = false;
    };
    // Scans `modelsFolder`, weighing each model against `budget`; gives up
    // (with what it found so far) once `stop` is requested. A folder whose
    // stamp is one that `settled` holds is not read: its report stands. A
    // report is settled only for a folder that stood still from its stamp in
    // `seen` (the earlier look's) to the end of this look.
    // A folder that could not be read is looked at again from its
    // lookAgainAt on (`now` is the catalogue's clock's).
    static Scan scanFolder(const std::filesystem::path &modelsFolder, const MemoryBudget &budget, const StopSignal &stop,
                           const std::map<std::string, Settled> &settled, const std::map<std::string, ModelFolderStamp> &seen,
                           Clock::SteadyTime now);
    // A scan that could not look at the models folder (`error`): no model
    // can be used, each says why, and what earlier looks settled stands.
    static Scan unusableScan(const std::filesystem::path &modelsFolder, const std::exception &error,
                             const std::map<std::string, Settled> &settled,
                             const std::map<std::string, ModelFolderStamp> &seen);
    // Asks for a look when the first folder that could not be read is due.
    void scheduleLookAgain();
    // How many looks in a row at a models folder whose failure named no
    // cause are made before the catalogue waits for the folder to change.
    static constexpr int mostLooksWithoutCause = 3;
    // The most entries of the models folder one scan lists, and the most
    // folders beside the catalogue's own that it examines.
    static constexpr std::size_t mostListed = 4096;
    static constexpr std::size_t mostExamined = 64;

    QString selectedModelIdText() const { return QString::fromStdString(m_selectedModelId); }
    void setSelectedModelIdText(const QString &modelId) { setSelectedModelId(modelId.toStdString()); }
    QStringList downloadedModelIdList() const;
    void startScan();
    // The result of scan number `scan` on the main thread.
    void applyScan(std::uint64_t scan, Scan result);
    // What the log says once of the scan just applied, against the one
    // before: a folder newly found not to load, the models folder newly
    // unusable, a change of what was left unexamined.
    void logScan(const Scan &previous) const;
    // Watches exactly `folders`; whether it began watching one it did not watch before.
    bool watchFolders(const std::vector<std::filesystem::path> &folders);
    void setCurrentDownload(std::optional<ModelDownloadProgress> progress);
    // Where a download's folder stands once the worker has dealt with it:
    // why it failed, or whether the folder in the model's place is the
    // download's own (only that may be removed).
    struct Placement
    {
        std::optional<std::string> failure;
        bool madeDestination = false;
    };
    // On the download worker: looks at the downloaded folder and moves it into place.
    static Placement placeDownload(const std::string &modelId, const std::filesystem::path &downloaded,
                                   const std::filesystem::path &modelsFolder, bool earlierFolder);
    // The end of a download on the main thread, once the worker has placed it:
    // the next scan's answer decides whether the model is installed.
    void finishDownload(const std::string &modelId, const Placement &placement, const Completion &completion);
    void settleDownload(const std::string &modelId, bool madeDestination, const Completion &completion);
    void refuseDownload(const std::string &modelId, const std::string &refusal, const Completion &completion);
    void failDownload(const std::string &modelId, const std::string &description, const Completion &completion);
    void endCancelledDownload(const std::string &modelId, const Completion &completion);

    UserDefaults &m_defaults;
    const Downloader m_downloader;
    const MemoryBudgetSource m_memoryBudget;
    const std::filesystem::path m_modelsDirectory;
    std::string m_selectedModelId;
    std::set<std::string> m_downloadedModelIds;
    // The latest scan's result, applied on the main thread.
    Scan m_scan;
    // The engine's load faults (noteLoadFault), each with the number of the
    // last scan started before it: handed to every scan until one started
    // after it has been applied, whose settled folders then hold it while
    // the folder stays as it was.
    struct LoadFault
    {
        Settled settled;
        std::uint64_t scansBefore = 0;
    };
    std::map<std::string, LoadFault> m_loadFaults;
    bool m_hasScanned = false;
    // Scans: one runs at a time; asks while it runs come to one more.
    bool m_scanRunning = false;
    bool m_scanWanted = false;
    bool m_scansStopped = false;
    std::uint64_t m_scansStarted = 0;
    // Work waiting for the scan of its number to be applied.
    struct ScanWaiter
    {
        std::uint64_t scan;
        std::function<void()> work;
    };
    std::vector<ScanWaiter> m_scanWaiters;
    std::map<std::string, std::string> m_downloadErrors;
    FolderWatcher m_watcher{[this] { m_rescanTimer.start(); }};
    QTimer m_rescanTimer;
    QTimer m_lookAgainTimer;
    Clock &m_clock;
    std::optional<ModelDownloadProgress> m_currentDownload;
    // Requested to stop the running download; read by the worker. Held apart so
    // that this header does not bring the platform's clock to its includers.
    const std::unique_ptr<StopSignal> m_cancel;
    // Requested to stop the scans; read by the scan queue.
    const std::unique_ptr<StopSignal> m_scanStop;
    // Last, so that a running scan and download end before anything else goes.
    SerialQueue m_scans;
    SerialQueue m_worker;
};
