#include "OCR/ModelManager.h"

#include "Orvane/Core/Constants.h"
#include "Orvane/Core/Orvane.h"
#include "Platform/Console.h"
#include "Platform/ModelHubRules.h"
#include "Platform/QueuedCall.h"
#include "Platform/StopSignal.h"
#include "Platform/UserDefaults.h"
#include "Security/AppPaths.h"

#include <system_error>

namespace fs = std::filesystem;

namespace {

void complete(QObject *context, const ModelManager::Completion &completion, std::optional<TranscriptionEngineError> error)
{
    if (completion)
        QueuedCall::post(context, [completion, error] { completion(error); });
}

} // namespace

ModelManager &ModelManager::shared()
{
    static ModelManager instance(AppPaths::dataRoot(), UserDefaults::standard());
    return instance;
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

void ModelManager::scanForDownloadedModels()
{
    std::set<std::string> found;
    std::error_code error;
    for (fs::directory_iterator it(m_modelsDirectory, error), end; !error && it != end; it.increment(error)) {
        std::error_code entryError;
        if (it->is_directory(entryError) && fs::is_regular_file(it->path() / "config.json", entryError))
            found.insert(it->path().filename().string());
    }
    if (error)
        found.clear();
    m_downloadedModelIds = std::move(found);
    emit downloadedModelIdsChanged();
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
    setCurrentDownload(ModelDownloadProgress{modelId, 0, 0, 0});
    // The last download has ended (its end cleared m_currentDownload), so nothing reads the signal now.
    m_cancel->reset();

    m_worker.post([this, modelId, completion, base = m_modelsDirectory, downloader = m_downloader] {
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
            QueuedCall::post(this, [this, modelId, folder, completion] { finishDownload(modelId, folder, completion); });
        } catch (const std::exception &error) {
            const std::string description = error.what();
            QueuedCall::post(this, [this, description, completion] { failDownload(description, completion); });
        }
    });
}

void ModelManager::failDownload(const std::string &description, const Completion &completion)
{
    setCurrentDownload(std::nullopt);
    Console::print("ModelManager: Download failed: " + description);
    if (completion)
        completion(TranscriptionEngineError::modelDownloadFailed(description));
}

void ModelManager::finishDownload(const std::string &modelId, const fs::path &downloaded, const Completion &completion)
{
    Console::print("ModelManager: Downloaded to " + downloaded.string());
    const fs::path destination = m_modelsDirectory / modelId;
    if (downloaded != destination) {
        // Only the hub client's own download tree is ever moved from.
        const fs::path downloadTree = m_modelsDirectory / "models";
        if (!ModelHubRules::liesInside(downloaded, downloadTree) || ModelHubRules::liesInside(downloadTree, downloaded)) {
            failDownload("The downloaded folder " + downloaded.string() + " lies outside " + downloadTree.string(), completion);
            return;
        }
        try {
            std::error_code exists;
            if (fs::symlink_status(destination, exists).type() != fs::file_type::not_found)
                fs::remove_all(destination);
            fs::rename(downloaded, destination);
        } catch (const std::exception &error) {
            failDownload(error.what(), completion);
            return;
        }
        Console::print("ModelManager: Moved model to " + destination.string());
        std::error_code ignored;
        if (fs::exists(downloadTree, ignored))
            fs::remove_all(downloadTree, ignored);
    }
    m_downloadedModelIds.insert(modelId);
    emit downloadedModelIdsChanged();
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
    m_downloadedModelIds.erase(modelId);
    emit downloadedModelIdsChanged();
    if (modelId == m_selectedModelId)
        setSelectedModelId(WhisperModel::defaultModelId());
    Console::print("ModelManager: Deleted model " + modelId);
}
