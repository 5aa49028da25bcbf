#pragma once

#include "OCR/SmartSpeakerMode.h"

#include <QFrame>

#include <map>
#include <set>
#include <string>

class QComboBox;
class QLabel;
class QPushButton;
class QWidget;

// The review window's re-generate popover: the speech model and the speaker
// splitting for one new transcription of this recording only, the notice that
// the model is downloaded first (or, where the hub serves no form of it that
// loads here, that it must be converted first, with the converter's command),
// Cancel and Re-generate.
class RegeneratePopover : public QFrame
{
    Q_OBJECT
public:
    struct Choices
    {
        std::string modelId;
        SmartSpeakerMode speakerMode = SmartSpeakerMode::off;
    };

    // `source` is the recording's source tag (a two-track meeting begins with
    // "meeting:both:"); `downloadedModelIds` the models on disk;
    // `downloadableModelIds` the models the hub serves in a form that loads here.
    RegeneratePopover(const std::string &source, Choices initial, std::set<std::string> downloadedModelIds,
                      std::set<std::string> downloadableModelIds = {}, QWidget *parent = nullptr);

    const Choices &choices() const { return m_choices; }
    void setModelId(const std::string &modelId);
    void setSpeakerMode(SmartSpeakerMode mode);
    // Disables Re-generate while a re-transcription is under way.
    void setRegenerating(bool regenerating);
    // What the hub turned out to serve, once it has answered.
    void setDownloadableModelIds(std::set<std::string> modelIds);
    // The converter's command for each model, as the model's row in the
    // settings gives it (ModelManager::converterCommand).
    void setConverterCommands(std::map<std::string, std::string> commands);

    // The speaker explanation shown, empty when hidden (mode off).
    QString explanationText() const;
    // The download or conversion notice shown, empty when hidden (model on disk).
    QString downloadNoticeText() const;

    // The title of a speaker mode in the menu, e.g. "Off — one label per track".
    static QString speakerModeTitle(SmartSpeakerMode mode);
    // The explanation under the speaker menu for a recording of `source`; empty for off.
    static QString explanation(const std::string &source, SmartSpeakerMode mode);
    // "Model will be downloaded first (~145 MB)"; "(~Unknown)" for an id outside the catalogue.
    static QString downloadNotice(const std::string &modelId);
    // "Model must be converted first: " and the model's converter command
    // (setConverterCommands; the script's full path with the checkpoint and
    // the vocabulary until then); empty for an id outside the catalogue.
    QString conversionNotice(const std::string &modelId) const;

    QComboBox *modelMenu() const { return m_modelMenu; }
    QComboBox *speakerMenu() const { return m_speakerMenu; }
    QPushButton *regenerateButton() const { return m_regenerate; }
    QPushButton *cancelButton() const { return m_cancel; }

signals:
    void regenerateRequested(const std::string &modelId, SmartSpeakerMode speakerMode);
    void cancelled();

private:
    void refresh();

    std::string m_source;
    Choices m_choices;
    std::set<std::string> m_downloaded;
    std::set<std::string> m_downloadable;
    std::map<std::string, std::string> m_converterCommands;
    bool m_isRegenerating = false;
    QComboBox *m_modelMenu = nullptr;
    QComboBox *m_speakerMenu = nullptr;
    QLabel *m_explanation = nullptr;
    QWidget *m_notice = nullptr;
    QLabel *m_noticeText = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_regenerate = nullptr;
};
