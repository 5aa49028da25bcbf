#pragma once

#include "OCR/ModelDownloadProgress.h"
#include "OCR/TranscriptionEngineError.h"
#include "OCR/WhisperModel.h"
#include "Orvane/Utilities/Progress.h"
#include "Platform/Core/SerialQueue.h"
#include "Platform/Core/SharedInstance.h"

#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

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
// folder, a whole description and weights file (see ModelFolder). A folder of
// compiled models without weights of ours (the hub's own format) is another
// format, and one with former archives ("model.pt") the former form: both are
// shown as such and never used.
// The models folder and each model folder are watched, so a model added,
// replaced or removed while the application runs is seen within a second.
// Downloads land below <models folder>/models first and are then renamed
// into place, so the models folder must be one file system.
//
// Threads: everything is called and signals on the main thread; a download
// runs on the catalogue's own worker and reports back there. A running
// download can be cancelled; the catalogue cancels it when it goes, so that
// Quit never waits on the hub.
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
    enum class FolderState { missing, installed, otherFormat, incomplete, formerForm };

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
    static constexpr const char *modelRepo = "quillonhq/orvane-coreml";
    // What a model folder of another format (or a download of one) tells the user.
    static constexpr const char *otherFormatReason =
        "This model's format does not load on Linux. Convert a checkpoint with scripts/convert-speech-model.";
    // What a download whose folder arrived in a form that does not load tells
    // the user: the folder was removed, and why.
    static constexpr const char *removedOtherFormatReason =
        "The downloaded model's format does not load on Linux, so it was removed. Convert a checkpoint with "
        "scripts/convert-speech-model.";
    static constexpr const char *removedIncompleteReason =
        "The downloaded model does not load: its config.json or a model's files are missing or damaged, so it was removed.";
    // What a folder in the former form tells the user, in its row and in the log.
    static constexpr const char *formerFormReason =
        "This model is in a former format, which carries code, so Lumora does not load it. Convert its checkpoint "
        "again with scripts/convert-speech-model; nothing in the folder was changed.";
    // How the log names the converter; the command's arguments follow it (converterArguments).
    static constexpr const char *converterScript = "scripts/convert-speech-model";
    // What a folder that holds the model's files but does not load tells the
    // user in its row: the first thing wrong with it, and the way out.
    static std::string incompleteFolderReason(const std::string &problem);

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

    // Creates the models folder (ignoring errors), reads the selection and
    // scans the folder for downloaded models.
    ModelManager(const std::filesystem::path &dataRoot, UserDefaults &defaults, Downloader downloader = hubDownload,
                 QObject *parent = nullptr);
    // Cancels a running download and waits for its worker to stop.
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
    // The bytes of the files below the model's folder; 0 without one.
    std::int64_t modelDiskUsage(const std::string &modelId) const;

    // The model's folder when anything exists there ("config.json" or not).
    std::optional<std::filesystem::path> modelPath(const std::string &modelId) const;
    // What the model's folder holds, as of the latest scan.
    FolderState folderState(const std::string &modelId) const;
    // What a folder holds and, when it holds no model this build loads, the
    // first thing wrong with it, in one line.
    struct FolderReport
    {
        FolderState state = FolderState::missing;
        std::string problem;
    };
    // What a folder holds, looked at now.
    static FolderReport examineFolder(const std::filesystem::path &folder);
    static FolderState inspectFolder(const std::filesystem::path &folder) { return examineFolder(folder).state; }
    // Why the model's folder holds no model this build loads, as of the latest
    // scan; none when it loads or is not there.
    std::optional<std::string> folderProblem(const std::string &modelId) const;
    // The converter's arguments that write the model into its folder here, so
    // that the command works as shown: the checkpoint and vocabulary files,
    // "--models-dir" when the models folder is not the converter's default
    // place (that of the data root the environment names), and "--replace"
    // when a folder is there already. An id outside the catalogue gets
    // "CHECKPOINT VOCABULARY --output <its folder>".
    std::string converterArguments(const std::string &modelId) const;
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
    // rewritten: the sizes and modification times of its model files.
    std::string folderIdentity(const std::string &modelId) const;
    // Looks at the models folder again; signals only when something changed.
    void rescan();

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
    // (modelNotFound) without a folder and std::filesystem errors unchanged.
    void deleteModel(const std::string &modelId);

signals:
    void selectedModelIdChanged();
    void downloadedModelIdsChanged();
    void currentDownloadChanged();

private:
    QString selectedModelIdText() const { return QString::fromStdString(m_selectedModelId); }
    void setSelectedModelIdText(const QString &modelId) { setSelectedModelId(modelId.toStdString()); }
    QStringList downloadedModelIdList() const;
    void scanForDownloadedModels();
    void watchFolders();
    void setCurrentDownload(std::optional<ModelDownloadProgress> progress);
    // Whether the model's folder was there before a download began: only a folder the download made may be removed.
    enum class EarlierFolder { absent, present };
    // The end of a download on the main thread: the move into place.
    void finishDownload(const std::string &modelId, const std::filesystem::path &downloaded, EarlierFolder earlier,
                        const Completion &completion);
    void failDownload(const std::string &modelId, const std::string &description, const Completion &completion);
    void endCancelledDownload(const std::string &modelId, const Completion &completion);

    UserDefaults &m_defaults;
    const Downloader m_downloader;
    const std::filesystem::path m_modelsDirectory;
    std::string m_selectedModelId;
    std::set<std::string> m_downloadedModelIds;
    std::map<std::string, FolderState> m_folderStates;
    std::map<std::string, std::string> m_folderProblems;
    std::map<std::string, std::string> m_downloadErrors;
    QFileSystemWatcher m_watcher;
    QTimer m_rescanTimer;
    std::optional<ModelDownloadProgress> m_currentDownload;
    // Requested to stop the running download; read by the worker. Held apart so
    // that this header does not bring the platform's clock to its includers.
    const std::unique_ptr<StopSignal> m_cancel;
    // Last, so that a running download ends before anything else goes.
    SerialQueue m_worker;
};
