#pragma once

#include "Platform/WorkerPool.h"
#include "Views/SettingsServices.h"

#include <QWidget>

#include <vector>

class QAbstractButton;
class QButtonGroup;
class QLabel;
class QPushButton;
class QRadioButton;

// The Audio page: which tracks a meeting recording captures (with the headphone
// state under the automatic choice), whether transcripts are split into
// numbered speakers, and a test of the microphone permission. Both choices are
// stored the moment a radio button is chosen; a stored value that matches no
// option shows none chosen.
class AudioSettingsView : public QWidget
{
public:
    struct Option
    {
        const char *title;
        const char *value;
    };
    static const std::vector<Option> &captureSourceOptions();
    static const std::vector<Option> &speakerSplittingOptions();

    explicit AudioSettingsView(const SettingsServices &services, QWidget *parent = nullptr);
    ~AudioSettingsView() override;

    QRadioButton *captureSourceButton(const char *value) const;
    QRadioButton *speakerSplittingButton(const char *value) const;
    // The headphone line under the automatic choice.
    QWidget *headphoneLine() const { return m_headphoneLine; }
    QLabel *headphoneText() const { return m_headphoneText; }
    QLabel *headphoneSymbol() const { return m_headphoneSymbol; }
    QLabel *micPermissionStatusLabel() const { return m_micStatus; }
    QPushButton *testPermissionButton() const { return m_testPermission; }
    QPushButton *audioCaptureHelpLink() const { return m_helpLink; }

    // Asks the sound server, off the main thread, whether the microphone opens, and
    // shows the answer.
    void testMicrophonePermission();

private:
    QWidget *makeCaptureSourceBlock(QWidget *parent);
    QWidget *makeSpeakerBlock(QWidget *parent);
    QWidget *makePermissionRow(QWidget *parent);
    QButtonGroup *makeChoice(const std::vector<Option> &options, const char *key, const char *whenAbsent,
                             QWidget *parent, std::vector<QRadioButton *> &buttons);
    void updateHeadphoneLine();
    void setMicPermissionStatus(const QString &status);

    const SettingsServices &m_services;
    std::vector<QRadioButton *> m_captureButtons;
    std::vector<QRadioButton *> m_speakerButtons;
    QWidget *m_headphoneLine = nullptr;
    QLabel *m_headphoneSymbol = nullptr;
    QLabel *m_headphoneText = nullptr;
    QLabel *m_micStatus = nullptr;
    QPushButton *m_testPermission = nullptr;
    QPushButton *m_helpLink = nullptr;
    // The permission probe; declared last so that it is joined before the rest goes.
    WorkerPool m_probe{1};
};
