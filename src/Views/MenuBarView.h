#pragma once

#include <QPointer>
#include "OCR/TranscriptionQueue.h"

#include <QTimer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>

class AppConfigManager;
class AppState;
class BusyIndicator;
class ForceUpdateView;
class MeetingAudioCaptureManager;
class QAbstractButton;
class QLabel;
class QStackedLayout;
class SuspendedView;
class ToggleSwitch;
class UpdateBanner;

// The status item's popover content: capture and audio switches, the meeting and
// text-recognition state, starring, the other windows, the update check and quit.
// When an update is required or the service is suspended it shows that screen
// instead. Everything shown is read live from the shared objects it observes.
class MenuBarView : public QWidget
{
public:
    // The objects and actions the popover works with, so that tests can hand in their own.
    struct Services
    {
        AppState *appState = nullptr;
        MeetingAudioCaptureManager *recorder = nullptr;
        AppConfigManager *appConfig = nullptr;
        // Text-recognition health, and a way to hear of its changes (calls back on the main thread).
        std::function<bool()> isOCRStalled;
        std::function<int()> ocrBackfillRemaining;
        std::function<void(QObject *receiver, std::function<void()> changed)> observeOCRStatus;
        // Why the transcription queue holds a job back for its speech model
        // (none while it does not), and a way to hear of its changes (on the
        // main thread).
        std::function<std::optional<TranscriptionQueue::ModelWaitReason>()> transcriptionModelWait;
        std::function<void(QObject *receiver, std::function<void()> changed)> observeTranscription;

        std::function<void()> showSearchWindow;
        std::function<void()> showSettings;
        std::function<void()> showOnboarding;
        std::function<void()> showSuperUser;
        std::function<void()> starCurrentMoment;
        std::function<void()> quit;
        // An informational alert with one "OK" button, owned by `owner`; returns at once.
        std::function<void(QWidget *owner, const QString &message, const QString &informativeText)> showAlert;
        std::chrono::milliseconds starredFor = std::chrono::milliseconds(1500);
    };
    static Services standardServices(AppState &state);

    // The application's popover on the shared objects.
    explicit MenuBarView(AppState &state, QWidget *parent = nullptr);
    explicit MenuBarView(Services services, QWidget *parent = nullptr);

    bool justStarred() const { return m_justStarred; }
    void starMoment();
    void checkForUpdates();

protected:
    void showEvent(QShowEvent *event) override;

private:
    QWidget *buildNormalContent();
    QAbstractButton *addRow(QLayout *layout, const char *objectName, const std::function<void()> &action);
    void observe();
    void refresh();
    void refreshMeeting();
    void refreshOCRNote();
    void refreshTranscriptionNote();
    void fitWindow();

    Services m_services;
    bool m_justStarred = false;
    QStackedLayout *m_screens = nullptr;
    QWidget *m_normalContent = nullptr;
    ForceUpdateView *m_forceUpdateView = nullptr;
    SuspendedView *m_suspendedView = nullptr;
    UpdateBanner *m_banner = nullptr;
    QLabel *m_headerDot = nullptr;
    ToggleSwitch *m_captureSwitch = nullptr;
    ToggleSwitch *m_audioSwitch = nullptr;
    QLabel *m_audioDuration = nullptr;
    // Under the audio switch after it went back to off: why.
    QLabel *m_audioRefusalNote = nullptr;
    QWidget *m_stalledNote = nullptr;
    QWidget *m_backfillNote = nullptr;
    QWidget *m_transcriptionNote = nullptr;
    QLabel *m_backfillCount = nullptr;
    QWidget *m_meetingBox = nullptr;
    QLabel *m_meetingName = nullptr;
    QLabel *m_meetingDuration = nullptr;
    QLabel *m_audioLostNote = nullptr;
    QLabel *m_sealWaitNote = nullptr; // a stopped recording waits for space to be sealed
    QLabel *m_starImage = nullptr;
    QLabel *m_starFilledImage = nullptr;
    QLabel *m_starText = nullptr;
    QLabel *m_statusDot = nullptr;
    QLabel *m_statusText = nullptr;
    QLabel *m_lastCaptureTime = nullptr;
    QLabel *m_version = nullptr;
    QAbstractButton *m_checkRow = nullptr;
    BusyIndicator *m_checkProgress = nullptr;
    // The recorder's duration is read once a second while it records.
    QTimer m_recorderTicker;
    QLabel *m_transcriptionTitle = nullptr;
    QLabel *m_transcriptionDetail = nullptr;
    // A model wait that says when it is looked at again is said anew each second.
    QTimer m_transcriptionTicker;
};
