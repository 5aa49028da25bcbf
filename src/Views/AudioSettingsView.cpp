#include "Views/AudioSettingsView.h"

#include "App/AudioCaptureManager.h"
#include "App/HeadphoneDetector.h"
#include "App/PermissionsManager.h"
#include "Audio/SpeakerDiarizer.h"
#include "OCR/ModelManager.h"
#include "OCR/TranscriptionQueue.h"
#include "Platform/Core/Console.h"
#include "Platform/Core/ConverterCommand.h"
#include "Platform/Core/QueuedCall.h"
#include "Platform/Core/StopSignal.h"
#include "Platform/Core/UserDefaults.h"
#include "Views/AudioModelRow.h"
#include "Views/BusyIndicator.h"
#include "Views/HelpWindowController.h"
#include "Views/LinkButton.h"
#include "Views/PermissionHints.h"
#include "Views/PopoverStyle.h"
#include "Views/SettingsPage.h"
#include "Views/SymbolImage.h"

#include <QButtonGroup>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QVBoxLayout>

#include <optional>

namespace {

using PopoverStyle::TextStyle;
using PopoverStyle::caption;
using PopoverStyle::column;

// A divider with room above and below it, beyond the page's own spacing.
void addDivider(QVBoxLayout *layout, QWidget *parent)
{
    layout->addSpacing(4);
    layout->addWidget(PopoverStyle::divider(parent));
    layout->addSpacing(4);
}

} // namespace

const std::vector<AudioSettingsView::Option> &AudioSettingsView::captureSourceOptions()
{
    static const std::vector<Option> options{
        {"Automatic (Recommended)", "auto"},
        {"Microphone only", "mic"},
        {"System audio only", "system"},
    };
    return options;
}

const std::vector<AudioSettingsView::SpeakerOption> &AudioSettingsView::speakerSplittingOptions()
{
    static const std::vector<SpeakerOption> options{
        {SmartSpeakerMode::off, "Off — one label per track"},
        {SmartSpeakerMode::others, "Others (remote speakers)"},
        {SmartSpeakerMode::you, "You (mic)"},
        {SmartSpeakerMode::both, "Both"},
    };
    return options;
}

AudioSettingsView::AudioSettingsView(const SettingsServices &services, QWidget *parent)
    : QWidget(parent), m_services(services), m_hubListingStop(std::make_shared<StopSignal>())
{
    QVBoxLayout *layout = SettingsPage::scrollingColumn(this, 24);
    QWidget *page = layout->parentWidget();

    layout->addWidget(PopoverStyle::label(QStringLiteral("Meeting Audio Capture"), TextStyle::headline, page));
    layout->addWidget(makeCaptureSourceBlock(page));
    addDivider(layout, page);
    layout->addWidget(PopoverStyle::label(QStringLiteral("Smart Speaker Assignment"), TextStyle::headline, page));
    layout->addWidget(makeSpeakerBlock(page));
    addDivider(layout, page);
    layout->addWidget(PopoverStyle::label(QStringLiteral("Microphone Permission"), TextStyle::headline, page));
    layout->addWidget(makePermissionRow(page));
    addDivider(layout, page);
    layout->addWidget(PopoverStyle::label(QStringLiteral("Audio Recordings"), TextStyle::headline, page));
    layout->addWidget(PopoverStyle::label(QStringLiteral("Audio recordings are stored locally and not sent to the cloud."),
                                          TextStyle::body, page, PopoverStyle::secondary()));
    addDivider(layout, page);
    layout->addWidget(PopoverStyle::label(QStringLiteral("Transcription Quality"), TextStyle::headline, page));
    layout->addWidget(
        caption(QStringLiteral("Choose a model size. Larger models are more accurate but use more disk space."), page));
    layout->addWidget(makeModelList(page));
    layout->addSpacing(8);
    layout->addWidget(makeQueueStatus(page));

    connect(m_services.headphones, &HeadphoneDetector::isHeadphoneConnectedChanged, this,
            [this] { updateHeadphoneLine(); });
    updateHeadphoneLine();
    if (ModelManager *models = m_services.models) {
        connect(models, &ModelManager::selectedModelIdChanged, this, [this] { updateModelRows(); });
        connect(models, &ModelManager::downloadedModelIdsChanged, this, [this] { updateModelRows(); });
        connect(models, &ModelManager::currentDownloadChanged, this, [this] { updateModelRows(); });
        connect(models, &ModelManager::downloadedModelIdsChanged, this, [this] { updateQueueStatus(); });
        connect(models, &ModelManager::selectedModelIdChanged, this, [this] { updateQueueStatus(); });
    }
    if (TranscriptionQueue *queue = m_services.transcriptionQueue) {
        connect(queue, &TranscriptionQueue::isProcessingChanged, this, [this] { updateQueueStatus(); });
        connect(queue, &TranscriptionQueue::pendingJobCountChanged, this, [this] { updateQueueStatus(); });
        connect(queue, &TranscriptionQueue::waitingForModelChanged, this, [this] { updateQueueStatus(); });
    }
    updateModelRows();
    updateQueueStatus();
    listSpeechModelHub();
}

AudioSettingsView::~AudioSettingsView()
{
    m_hubListingStop->request();
    m_hubListing.shutdown();
    m_probe.shutdown();
}

QButtonGroup *AudioSettingsView::makeChoice(const std::vector<Choice> &choices, const char *key,
                                            const char *whenAbsent, QWidget *parent,
                                            std::vector<QRadioButton *> &buttons)
{
    auto *group = new QButtonGroup(parent);
    const std::string stored = m_services.defaults->string(key).value_or(whenAbsent);
    for (const Choice &choice : choices) {
        auto *button = new QRadioButton(QString::fromUtf8(choice.title), parent);
        button->setChecked(stored == choice.value);
        group->addButton(button);
        buttons.push_back(button);
        connect(button, &QRadioButton::clicked, this, [this, key, value = choice.value] {
            m_services.defaults->set(key, value);
            updateHeadphoneLine();
            if (std::string_view(key) == SmartSpeakerModes::defaultsKey)
                checkSpeakerModelFiles();
            if (m_speakerModelLine)
                updateSpeakerModelLine();
        });
    }
    return group;
}

QWidget *AudioSettingsView::makeCaptureSourceBlock(QWidget *parent)
{
    auto *block = new QWidget(parent);
    QVBoxLayout *layout = column(block, 8);
    layout->addWidget(PopoverStyle::label(QStringLiteral("Capture Source:"), TextStyle::body, block));
    std::vector<Choice> choices;
    for (const Option &option : captureSourceOptions())
        choices.push_back({option.title, option.value});
    makeChoice(choices, "audioCaptureSource", "auto", block, m_captureButtons);
    for (QRadioButton *button : m_captureButtons)
        layout->addWidget(button);

    m_headphoneLine = new QWidget(block);
    auto *line = new QHBoxLayout(m_headphoneLine);
    line->setContentsMargins(20, 0, 0, 0);
    m_headphoneSymbol = new QLabel(m_headphoneLine);
    m_headphoneSymbol->setFixedSize(14, 14);
    line->addWidget(m_headphoneSymbol);
    m_headphoneText = PopoverStyle::label(QString(), TextStyle::caption, m_headphoneLine, PopoverStyle::secondary());
    line->addWidget(m_headphoneText);
    line->addStretch(1);
    layout->addWidget(m_headphoneLine);

    layout->addWidget(
        caption(QStringLiteral("Records both mic and system audio with \"You\" and \"Others\" speaker labels."), block));
    m_helpLink = new LinkButton(QStringLiteral("Learn more about audio capture..."), block);
    m_helpLink->setFont(PopoverStyle::font(TextStyle::caption));
    connect(m_helpLink, &QPushButton::clicked, this,
            [this] { m_services.help->showHelp(HelpArticle::audioCaptureSource); });
    layout->addWidget(m_helpLink);
    return block;
}

QWidget *AudioSettingsView::makeSpeakerBlock(QWidget *parent)
{
    auto *block = new QWidget(parent);
    QVBoxLayout *layout = column(block, 8);
    layout->addWidget(PopoverStyle::label(QStringLiteral("Split into individual speakers:"), TextStyle::body, block));
    // The stored values are the modes' raw values.
    std::vector<Choice> choices;
    for (const SpeakerOption &option : speakerSplittingOptions())
        choices.push_back({option.title, SmartSpeakerModes::rawValue(option.mode)});
    makeChoice(choices, SmartSpeakerModes::defaultsKey, "off", block, m_speakerButtons);
    for (QRadioButton *button : m_speakerButtons)
        layout->addWidget(button);
    layout->addWidget(caption(
        QStringLiteral("Uses on-device analysis to label individual speakers (e.g. \"Others 1\", \"Others 2\") instead "
                       "of one \"Others\" bucket. This is the default for newly recorded meetings; existing recordings "
                       "keep their labels until you re-generate them, where you can also pick a setting just for that "
                       "recording. Needs the two speaker models, converted once with the converter's command, shown "
                       "here while they are missing."),
        block));

    m_speakerModelLine = new QWidget(block);
    auto *lines = new QVBoxLayout(m_speakerModelLine);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(4);
    auto *line = new QHBoxLayout;
    m_speakerModelText = caption(QString(), m_speakerModelLine);
    line->addWidget(m_speakerModelText, 1);
    m_speakerModelRetry = new LinkButton(QStringLiteral("Try Again"), m_speakerModelLine);
    m_speakerModelRetry->setFont(PopoverStyle::font(TextStyle::caption));
    line->addWidget(m_speakerModelRetry, 0, Qt::AlignTop);
    lines->addLayout(line);
    // The command in full, as the speech model rows show theirs: it runs from any folder and any shell.
    auto *commandLine = new QHBoxLayout;
    commandLine->setSpacing(8);
    m_speakerModelCommand = caption(QString(), m_speakerModelLine);
    QFont fixed = m_speakerModelCommand->font();
    fixed.setFamily(QStringLiteral("monospace"));
    fixed.setStyleHint(QFont::Monospace);
    m_speakerModelCommand->setFont(fixed);
    m_speakerModelCommand->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_speakerModelCommand->setCursor(Qt::IBeamCursor);
    commandLine->addWidget(m_speakerModelCommand, 1);
    m_speakerModelCopy = new LinkButton(QStringLiteral("Copy"), m_speakerModelLine);
    m_speakerModelCopy->setFont(PopoverStyle::font(TextStyle::caption));
    m_speakerModelCopy->setToolTip(QStringLiteral("Copy the command"));
    connect(m_speakerModelCopy, &QPushButton::clicked, this,
            [this] { QGuiApplication::clipboard()->setText(m_speakerModelCommand->text()); });
    commandLine->addWidget(m_speakerModelCopy, 0, Qt::AlignTop);
    lines->addLayout(commandLine);
    layout->addWidget(m_speakerModelLine);
    if (SpeakerDiarizer *diarizer = m_services.diarizer) {
        m_speakerModelCommand->setText(speakerConverterCommands(diarizer->modelsFolder(), DiarizerModels::Replacing::no));
        connect(&diarizer->modelStatus(), &SpeakerModelStatus::changed, this, [this] { updateSpeakerModelLine(); });
        connect(m_speakerModelRetry, &QPushButton::clicked, this, [diarizer] { diarizer->retryModels(); });
    }
    checkSpeakerModelFiles();
    updateSpeakerModelLine();
    return block;
}

void AudioSettingsView::checkSpeakerModelFiles()
{
    // Looked at by the diarizer off the main thread; the line follows its answer.
    SpeakerDiarizer *diarizer = m_services.diarizer;
    if (diarizer && SmartSpeakerModes::current(*m_services.defaults) != SmartSpeakerMode::off)
        diarizer->checkModelFiles();
}

void AudioSettingsView::updateSpeakerModelLine()
{
    SpeakerDiarizer *diarizer = m_services.diarizer;
    if (!diarizer) {
        m_speakerModelLine->setVisible(false);
        return;
    }
    const SpeakerModelStatus &status = diarizer->modelStatus();
    const bool unavailable = status.state() == SpeakerModelStatus::State::unavailable;
    // A speaker choice made before any transcription tried the models: said
    // once the diarizer has looked at its folder, rather than after the first
    // meeting comes back with one label per track.
    const bool splitting = SmartSpeakerModes::current(*m_services.defaults) != SmartSpeakerMode::off;
    const bool missing = splitting && status.state() == SpeakerModelStatus::State::unknown &&
                         status.files() == SpeakerModelStatus::Files::refused;
    // A folder that could not be looked at now is never taken for one without
    // models: no converting is advised, only what failed.
    const bool unreadable = splitting && status.state() == SpeakerModelStatus::State::unknown &&
                            status.files() == SpeakerModelStatus::Files::unreadable;
    m_speakerModelLine->setVisible(unavailable || missing || unreadable);
    m_speakerModelCommand->setVisible(!unreadable);
    m_speakerModelCopy->setVisible(!unreadable);
    // With --replace once the diarizer has found models in the way.
    if (!status.converterCommand().isEmpty())
        m_speakerModelCommand->setText(speakerConverterCommands(status.converterCommand()));
    // Trying again means something only once a transcription has tried the models and failed.
    m_speakerModelRetry->setVisible(unavailable);
    if (unavailable) {
        m_speakerModelText->setText(QStringLiteral(
            "Speaker models are not available, so transcripts keep one label per track. Convert them with these "
            "commands; they are used from the next transcription."));
        // The try's reason beside the one the folder gave before it (which
        // file is missing from which folder): a failed download of the models
        // does not make the folder's own refusal any less true.
        QString reasons = status.reason();
        const QString before = status.filesRefusal();
        if (!before.isEmpty() && !reasons.contains(before))
            reasons = reasons.isEmpty() ? before : reasons + QStringLiteral("\n") + before;
        m_speakerModelText->setToolTip(reasons);
    } else if (missing) {
        m_speakerModelText->setText(QStringLiteral(
            "Speaker labels need the two speaker models, converted with these commands; until then transcripts "
            "keep one label per track."));
        // Which model is missing or does not load, and why: the folder may hold models that are damaged.
        m_speakerModelText->setToolTip(status.filesRefusal().isEmpty() ? QString::fromStdString(diarizer->modelsFolder().string())
                                                                       : status.filesRefusal());
    } else if (unreadable) {
        m_speakerModelText->setText(QStringLiteral("The speaker models could not be looked at now (") + status.filesRefusal() +
                                    QStringLiteral("); they are looked at again when the speaker choice changes or a "
                                                   "transcription needs them."));
        m_speakerModelText->setToolTip(status.filesRefusal());
    }
}

QString AudioSettingsView::speakerConverterCommands(const std::filesystem::path &modelsFolder,
                                                    DiarizerModels::Replacing replacing)
{
    return speakerConverterCommands(QString::fromStdString(DiarizerModels::convertCommand(modelsFolder, replacing)));
}

QString AudioSettingsView::speakerConverterCommands(const QString &command)
{
    return QString::fromStdString(ConverterCommand::setup(ConverterCommand::Converter::speakerModels)) +
           QLatin1Char('\n') + command;
}

QWidget *AudioSettingsView::makePermissionRow(QWidget *parent)
{
    auto *block = new QWidget(parent);
    QVBoxLayout *lines = column(block, 8);
    auto *row = new QWidget(block);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    m_micStatus = PopoverStyle::label(QString(), TextStyle::body, row, PopoverStyle::secondary());
    layout->addWidget(m_micStatus);
    layout->addStretch(1);
    m_testPermission = new QPushButton(QStringLiteral("Test Permission Request"), row);
    connect(m_testPermission, &QPushButton::clicked, this, [this] { testMicrophonePermission(); });
    layout->addWidget(m_testPermission);
    lines->addWidget(row);
    // Under a refused microphone: what to do, where another system would open
    // its privacy settings. The refusal's reason picks the text when it comes.
    m_micHint = caption(PermissionHints::microphone(MicrophoneAccess::Answer::refused), block);
    lines->addWidget(m_micHint);

    // The state every window shows, as the program last found it; "Unknown" until
    // something has tested the microphone. A change of a refusal's reason alone
    // is announced too, and read here with the reason.
    PermissionsManager *permissions = m_services.permissions;
    showMicrophoneAnswer(permissions ? permissions->microphoneAnswer() : std::nullopt);
    if (permissions)
        connect(permissions, &PermissionsManager::microphoneAuthorizationChanged, this,
                [this, permissions] { showMicrophoneAnswer(permissions->microphoneAnswer()); });
    // While the page is shown it looks at the sound server, so that the status
    // follows a server that stops or starts.
    m_soundServerWatch = new QTimer(this);
    m_soundServerWatch->setInterval(m_services.soundServerWatchInterval);
    connect(m_soundServerWatch, &QTimer::timeout, this, [this] { watchSoundServer(); });
    return block;
}

QRadioButton *AudioSettingsView::captureSourceButton(const char *value) const
{
    for (std::size_t i = 0; i < m_captureButtons.size(); ++i)
        if (std::string_view(captureSourceOptions()[i].value) == value)
            return m_captureButtons[i];
    return nullptr;
}

QRadioButton *AudioSettingsView::speakerSplittingButton(SmartSpeakerMode mode) const
{
    for (std::size_t i = 0; i < m_speakerButtons.size(); ++i)
        if (speakerSplittingOptions()[i].mode == mode)
            return m_speakerButtons[i];
    return nullptr;
}

QWidget *AudioSettingsView::makeModelList(QWidget *parent)
{
    auto *list = new QWidget(parent);
    QVBoxLayout *layout = column(list, 4);
    for (const WhisperModel &model : WhisperModel::availableModels()) {
        auto *row = new AudioModelRow(model, list);
        row->onSelect = [this, model] { selectModel(model); };
        row->onDownload = [this, model] { downloadModel(model); };
        row->onCancel = [this, model] {
            if (!m_services.models)
                return;
            m_cancelledModelId = model.id;
            m_services.models->cancelDownload();
        };
        row->onDelete = [this, model] { deleteModel(model); };
        if (m_services.models)
            row->setModelsFolder(QString::fromStdString(m_services.models->modelsDirectory().string()));
        m_modelRows.push_back(row);
        layout->addWidget(row);
    }
    return list;
}

void AudioSettingsView::listSpeechModelHub()
{
    if (!m_services.models || !m_services.listSpeechModelHub)
        return;
    m_hubListing.submit([this, list = m_services.listSpeechModelHub, stop = m_hubListingStop] {
        std::map<std::string, ModelManager::FolderState> forms;
        try {
            forms = ModelManager::inspectCatalogueListing(list(*stop));
        } catch (const std::exception &error) {
            // Offline or refused: the rows keep showing the converter.
            if (!stop->isRequested())
                Console::print(std::string("AudioSettingsView: Cannot list the speech models at the hub: ") + error.what());
            return;
        }
        QueuedCall::post(this, [this, forms] {
            m_hubForms = forms;
            updateModelRows();
        });
    });
}

ModelManager::FolderState AudioSettingsView::hubForm(const std::string &modelId) const
{
    const auto found = m_hubForms.find(modelId);
    return found == m_hubForms.end() ? ModelManager::FolderState::missing : found->second;
}

QWidget *AudioSettingsView::makeQueueStatus(QWidget *parent)
{
    auto *status = new QWidget(parent);
    auto *row = new QHBoxLayout(status);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    m_queueSpinner = new BusyIndicator(11, status);
    row->addWidget(m_queueSpinner);
    m_queueSymbol = new QLabel(status);
    m_queueSymbol->setFixedSize(12, 12);
    row->addWidget(m_queueSymbol);
    m_queueText = PopoverStyle::label(QString(), TextStyle::caption, status, PopoverStyle::secondary());
    row->addWidget(m_queueText);
    row->addStretch(1);
    return status;
}

void AudioSettingsView::updateModelRows()
{
    const ModelManager *models = m_services.models;
    if (!models)
        return;
    const std::optional<ModelDownloadProgress> &download = models->currentDownload();
    for (AudioModelRow *row : m_modelRows) {
        const std::string &id = row->model().id;
        AudioModelRow::State state;
        state.isSelected = id == models->selectedModelId();
        state.isDownloaded = models->isModelDownloaded(id);
        state.isDownloading = download && download->modelId == id;
        state.downloadProgress = state.isDownloading ? download->progress : 0;
        state.downloadedBytes = state.isDownloading ? download->downloadedBytes : 0;
        state.totalBytes = state.isDownloading ? download->totalBytes : 0;
        state.canDownload = hubForm(id) == ModelManager::FolderState::installed;
        const ModelManager::FolderState folder = models->folderState(id);
        state.isOtherFormat = folder == ModelManager::FolderState::otherFormat || folder == ModelManager::FolderState::formerForm ||
                              folder == ModelManager::FolderState::incomplete;
        // A download the user cancelled ended as asked: nothing to report.
        if (id != m_cancelledModelId)
            state.downloadError = QString::fromStdString(models->downloadError(id).value_or(std::string()));
        if (state.downloadError.isEmpty() && folder == ModelManager::FolderState::formerForm)
            state.downloadError = QString::fromStdString(ModelManager::formerFormReason());
        if (state.downloadError.isEmpty() && folder == ModelManager::FolderState::incomplete)
            state.downloadError =
                QString::fromStdString(ModelManager::incompleteFolderReason(models->folderProblem(id).value_or("a model is missing")));
        if (state.downloadError.isEmpty() && folder == ModelManager::FolderState::unreadable)
            state.downloadError =
                QString::fromStdString(ModelManager::unreadableFolderReason(models->folderProblem(id).value_or("a read failed")));
        if (state.downloadError.isEmpty() && folder == ModelManager::FolderState::tooLarge)
            state.downloadError = QString::fromStdString("This model does not fit in memory: it " +
                                                         models->folderProblem(id).value_or("needs more than there is") + ".");
        // No folder to use, and why: the models folder itself cannot be used.
        if (state.downloadError.isEmpty() && folder == ModelManager::FolderState::missing && models->folderProblem(id))
            state.downloadError = QString::fromStdString(ModelManager::unusableModelsFolderReason(*models->folderProblem(id),
                                                                                                    models->modelsFolderFaultCause()));
        state.converterCommand = QString::fromStdString(models->converterCommand(id));
        row->setState(state);
    }
}

void AudioSettingsView::updateQueueStatus()
{
    const TranscriptionQueue *queue = m_services.transcriptionQueue;
    const bool processing = queue && queue->isProcessing();
    const int pending = queue ? queue->pendingJobCount() : 0;
    m_queueSpinner->setVisible(processing);
    m_queueSymbol->setVisible(!processing);
    if (processing) {
        m_queueText->setText(QStringLiteral("Transcribing..."));
        return;
    }
    // "Ready" only when the selected model is installed in a form that loads.
    const ModelManager *models = m_services.models;
    const bool installed = !models || models->isModelDownloaded(models->selectedModelId());
    const bool ready = pending < 1 && installed;
    const char *symbol = ready ? "checkmark.circle" : "clock";
    m_queueSymbol->setObjectName(QString::fromLatin1(symbol));
    m_queueSymbol->setPixmap(SymbolImage::pixmap(symbol, ready ? PopoverStyle::green() : PopoverStyle::orange(), 12,
                                                 devicePixelRatioF()));
    QString text = ready ? QStringLiteral("Ready") : QString::number(pending) + QStringLiteral(" pending");
    if (!installed)
        text = pending < 1 ? QStringLiteral("No speech model installed")
                           : text + QStringLiteral(" - waiting for a speech model");
    m_queueText->setText(text);
}

void AudioSettingsView::selectModel(const WhisperModel &model)
{
    ModelManager *models = m_services.models;
    if (models && models->isModelDownloaded(model.id))
        models->setSelectedModelId(model.id);
}

void AudioSettingsView::downloadModel(const WhisperModel &model)
{
    if (!m_services.models)
        return;
    m_cancelledModelId.clear();
    // A failure shows in the model's row (ModelManager::downloadError); the
    // error's description already says what failed.
    m_services.models->downloadModel(model.id, [](std::optional<TranscriptionEngineError> error) {
        if (error && error->kind() != TranscriptionEngineError::Kind::cancelled)
            Console::print(error->what());
    });
}

void AudioSettingsView::deleteModel(const WhisperModel &model)
{
    if (!m_services.models)
        return;
    try {
        m_services.models->deleteModel(model.id);
    } catch (const std::exception &error) {
        Console::print(std::string("Failed to delete model: ") + error.what());
    }
}

void AudioSettingsView::updateHeadphoneLine()
{
    const bool automatic = m_services.defaults->string("audioCaptureSource").value_or("auto") == "auto";
    m_headphoneLine->setVisible(automatic);
    const bool connected = m_services.headphones->isHeadphoneConnected();
    const char *symbol = connected ? "headphones" : "waveform";
    m_headphoneSymbol->setObjectName(QString::fromLatin1(symbol));
    m_headphoneSymbol->setPixmap(SymbolImage::pixmap(symbol, PopoverStyle::green(), 14, devicePixelRatioF()));
    m_headphoneText->setText(connected ? QStringLiteral("Headphones detected - clean audio separation")
                                       : QStringLiteral("No headphones - echo cancellation will be applied"));
}

void AudioSettingsView::showMicrophoneAnswer(std::optional<MicrophoneAccess::Answer> answer)
{
    setMicPermissionStatus(microphoneStatus(answer));
    const bool refused = answer && *answer != MicrophoneAccess::Answer::opened;
    m_micHint->setVisible(refused);
    if (refused)
        m_micHint->setText(PermissionHints::microphone(*answer));
}

QString AudioSettingsView::microphoneStatus(std::optional<MicrophoneAccess::Answer> answer)
{
    if (!answer)
        return QStringLiteral("Unknown");
    switch (*answer) {
    case MicrophoneAccess::Answer::opened:
        return QStringLiteral("Authorized");
    // Nothing was refused: there is no server to ask.
    case MicrophoneAccess::Answer::noSoundServer:
        return QStringLiteral("No sound server");
    case MicrophoneAccess::Answer::refused:
        break;
    }
    return QStringLiteral("Denied");
}

void AudioSettingsView::setMicPermissionStatus(const QString &status)
{
    m_micStatus->setText(QStringLiteral("Status: ") + status);
    m_micStatus->setProperty("micPermissionStatus", status);
}

void AudioSettingsView::testMicrophonePermission()
{
    AudioCaptureManager *microphone = m_services.microphone;
    m_probe.submit([this, microphone] {
        const bool granted = microphone->hasMicrophonePermission();
        QueuedCall::post(this, [this, granted] {
            // The permissions manager holds the refusal's reason; without one,
            // a refusal is the source's own.
            const std::optional<MicrophoneAccess::Answer> recorded =
                m_services.permissions ? m_services.permissions->microphoneAnswer() : std::nullopt;
            const MicrophoneAccess::Answer answer =
                recorded ? *recorded : granted ? MicrophoneAccess::Answer::opened : MicrophoneAccess::Answer::refused;
            // In the words the page shows.
            Console::print("AudioSettingsView: Current mic auth status: " + microphoneStatus(answer).toStdString());
            showMicrophoneAnswer(answer);
        });
    });
}

void AudioSettingsView::watchSoundServer()
{
    AudioCaptureManager *microphone = m_services.microphone;
    if (!microphone || !m_services.permissions || m_watchingSoundServer.exchange(true))
        return;
    // The answer reaches the page through the permissions manager's signal.
    m_probe.submit([this, microphone] {
        microphone->followSoundServer();
        m_watchingSoundServer = false;
    });
}

void AudioSettingsView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    watchSoundServer();
    m_soundServerWatch->start();
}

void AudioSettingsView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_soundServerWatch->stop();
}
