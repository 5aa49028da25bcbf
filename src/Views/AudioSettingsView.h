#pragma once

#include "App/PermissionsManager.h"
#include "OCR/ModelManager.h"
#include "OCR/SmartSpeakerMode.h"
#include "OCR/WhisperModel.h"
#include "Sonexa/Diarizer/Core/DiarizerModels.h"
#include "Platform/Core/WorkerPool.h"
#include "Views/SettingsServices.h"

#include <QWidget>

#include <atomic>
#include <filesystem>

#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

class AudioModelRow;
class QAbstractButton;
class QButtonGroup;
class QLabel;
class QPushButton;
class QRadioButton;
class QTimer;
class StopSignal;

// The Audio page: which tracks a meeting recording captures (with the headphone
// state under the automatic choice), whether transcripts are split into
// numbered speakers, a test of the microphone permission, the speech models
// with their downloads and the state of the transcription queue. Both choices
// are stored the moment a radio button is chosen; a stored value that matches
// no option shows none chosen. The model rows and the queue line follow the
// model catalogue and the queue live. When the page is made it asks the model
// hub, off the main thread, which form it serves each model in: a row offers
// the download only of a form that loads here, and the converter otherwise
// (also while the hub has not answered, or cannot be reached).
class AudioSettingsView : public QWidget
{
public:
    struct Option
    {
        const char *title;
        const char *value;
    };
    static const std::vector<Option> &captureSourceOptions();
    struct SpeakerOption
    {
        SmartSpeakerMode mode;
        const char *title;
    };
    static const std::vector<SpeakerOption> &speakerSplittingOptions();

    explicit AudioSettingsView(const SettingsServices &services, QWidget *parent = nullptr);
    ~AudioSettingsView() override;

    QRadioButton *captureSourceButton(const char *value) const;
    QRadioButton *speakerSplittingButton(SmartSpeakerMode mode) const;
    // The headphone line under the automatic choice.
    QWidget *headphoneLine() const { return m_headphoneLine; }
    QLabel *headphoneText() const { return m_headphoneText; }
    QLabel *headphoneSymbol() const { return m_headphoneSymbol; }
    // Under the speaker choices while the speaker models are unavailable: why,
    // and a button that tries loading them again.
    QWidget *speakerModelLine() const { return m_speakerModelLine; }
    QLabel *speakerModelText() const { return m_speakerModelText; }
    QPushButton *speakerModelRetryButton() const { return m_speakerModelRetry; }
    QLabel *speakerModelCommand() const { return m_speakerModelCommand; }
    QPushButton *speakerModelCopyButton() const { return m_speakerModelCopy; }
    // The commands that set up the speaker converter and convert the two
    // checkpoints into `modelsFolder`, which they name unless it is the one the
    // converter picks in a shell without Lumora's environment.
    static QString speakerConverterCommands(const std::filesystem::path &modelsFolder, DiarizerModels::Replacing replacing);
    static QString speakerConverterCommands(const QString &command);
    // What the status says of a microphone test's answer: "Authorized",
    // "Denied", "No sound server", or "Unknown" before any test.
    static QString microphoneStatus(std::optional<MicrophoneAccess::Answer> answer);
    QLabel *micPermissionStatusLabel() const { return m_micStatus; }
    // Under the status while the microphone is refused: what to do about it.
    QLabel *micPermissionHint() const { return m_micHint; }
    QPushButton *testPermissionButton() const { return m_testPermission; }
    QPushButton *audioCaptureHelpLink() const { return m_helpLink; }
    // One row per catalogue model, in catalogue order.
    const std::vector<AudioModelRow *> &modelRows() const { return m_modelRows; }
    // The queue line: its symbol ("checkmark.circle", "clock") or spinner, and its text.
    QLabel *queueSymbol() const { return m_queueSymbol; }
    QWidget *queueSpinner() const { return m_queueSpinner; }
    QLabel *queueText() const { return m_queueText; }

    // Asks the sound server, off the main thread, whether the microphone opens, and
    // shows the answer. The status otherwise follows the permissions manager,
    // which the page, while shown, keeps current with the sound server: a
    // server that stops reads "No sound server" without a press of the button.
    void testMicrophonePermission();

    // A model is selected only once it is downloaded.
    void selectModel(const WhisperModel &model);
    // Starts the download and returns; a failure is one console line.
    void downloadModel(const WhisperModel &model);
    // Without confirmation; a failure is one console line.
    void deleteModel(const WhisperModel &model);
    // What the hub's listing says a download of the model would bring; missing
    // until the hub has answered, and when it could not be asked.
    ModelManager::FolderState hubForm(const std::string &modelId) const;

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QWidget *makeCaptureSourceBlock(QWidget *parent);
    QWidget *makeSpeakerBlock(QWidget *parent);
    QWidget *makePermissionRow(QWidget *parent);
    QWidget *makeModelList(QWidget *parent);
    QWidget *makeQueueStatus(QWidget *parent);
    // A radio button's title and the value it stores.
    struct Choice
    {
        const char *title;
        std::string value;
    };
    QButtonGroup *makeChoice(const std::vector<Choice> &choices, const char *key, const char *whenAbsent,
                             QWidget *parent, std::vector<QRadioButton *> &buttons);
    void updateModelRows();
    void listSpeechModelHub();
    void updateQueueStatus();
    void updateHeadphoneLine();
    void updateSpeakerModelLine();
    // Asks the diarizer to look at its models folder while speakers are split.
    void checkSpeakerModelFiles();
    // The last microphone test's answer; none before the first.
    void showMicrophoneAnswer(std::optional<MicrophoneAccess::Answer> answer);
    void setMicPermissionStatus(const QString &status);
    // One look at the sound server, unless the last is still under way.
    void watchSoundServer();

    const SettingsServices &m_services;
    std::vector<QRadioButton *> m_captureButtons;
    std::vector<QRadioButton *> m_speakerButtons;
    QWidget *m_headphoneLine = nullptr;
    QLabel *m_headphoneSymbol = nullptr;
    QLabel *m_headphoneText = nullptr;
    QWidget *m_speakerModelLine = nullptr;
    QLabel *m_speakerModelText = nullptr;
    QPushButton *m_speakerModelRetry = nullptr;
    QLabel *m_speakerModelCommand = nullptr;
    QPushButton *m_speakerModelCopy = nullptr;
    QLabel *m_micStatus = nullptr;
    QLabel *m_micHint = nullptr;
    QPushButton *m_testPermission = nullptr;
    QTimer *m_soundServerWatch = nullptr;
    std::atomic<bool> m_watchingSoundServer{false};
    QPushButton *m_helpLink = nullptr;
    std::vector<AudioModelRow *> m_modelRows;
    QLabel *m_queueSymbol = nullptr;
    QWidget *m_queueSpinner = nullptr;
    QLabel *m_queueText = nullptr;
    std::map<std::string, ModelManager::FolderState> m_hubForms;
    // The model whose download the user cancelled on this page, until the next download.
    std::string m_cancelledModelId;
    // Requested when the page goes, so that a listing under way gives up.
    const std::shared_ptr<StopSignal> m_hubListingStop;
    // The permission probe and the hub's listing; declared last so that they
    // are joined before the rest goes.
    WorkerPool m_probe{1};
    WorkerPool m_hubListing{1};
};
