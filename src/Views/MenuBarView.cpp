#include "Views/MenuBarView.h"

#include "OCR/OCRStatus.h"
#include "OCR/TranscriptionQueue.h"

#include "App/AppConfigManager.h"
#include "App/AppDelegate.h"
#include "App/AppState.h"
#include "App/Formatting.h"
#include "App/StarredMomentManager.h"
#include "Capture/MeetingAudioCaptureManager.h"
#include "Views/AudioModelRow.h"
#include "Views/BusyIndicator.h"
#include "Views/ForceUpdateView.h"
#include "Views/ModelWaitText.h"
#include "Views/OnboardingWindowController.h"
#include "Views/PermissionHints.h"
#include "Views/PopoverStyle.h"
#include "Views/SearchWindowController.h"
#include "Views/SettingsWindowController.h"
#include "Views/SuperUserWindowController.h"
#include "Views/SuspendedView.h"
#include "Views/ToggleSwitch.h"
#include "Views/UpdateBanner.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QStackedLayout>
#include <QVBoxLayout>

using namespace PopoverStyle;

namespace {

// A plain row button: its children make the label and its whole rectangle takes clicks.
class RowButton : public QAbstractButton
{
public:
    explicit RowButton(QWidget *parent) : QAbstractButton(parent)
    {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::NoFocus);
        setAttribute(Qt::WA_Hover);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        if (!underMouse() || !isEnabled())
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, 18));
        painter.drawRoundedRect(rect(), 4, 4);
    }
};

QHBoxLayout *rowLayout(QWidget *row, int verticalPadding = 4)
{
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, verticalPadding, 0, verticalPadding);
    layout->setSpacing(6);
    return layout;
}

// Children of a row button let clicks through to it.
template <typename W>
W *passClicks(W *widget)
{
    widget->setAttribute(Qt::WA_TransparentForMouseEvents);
    return widget;
}

QFont monospacedDigits(QFont font)
{
    font.setStyleHint(QFont::TypeWriter);
    font.setFamily(QStringLiteral("DejaVu Sans Mono"));
    return font;
}

QWidget *tintedBox(const char *objectName, const QColor &color, double opacity, QWidget *parent)
{
    auto *box = new QWidget(parent);
    box->setObjectName(QString::fromLatin1(objectName));
    setTintedBackground(box, color, opacity, 6);
    return box;
}

} // namespace

MenuBarView::Services MenuBarView::standardServices(AppState &state)
{
    Services services;
    services.appState = &state;
    services.recorder = &MeetingAudioCaptureManager::shared();
    services.appConfig = &AppConfigManager::shared();
    services.isOCRStalled = [] { return OCRStatus::shared().isStalled(); };
    services.ocrBackfillRemaining = [] { return OCRStatus::shared().backfillRemaining(); };
    services.observeOCRStatus = [](QObject *receiver, std::function<void()> changed) {
        QObject::connect(&OCRStatus::shared(), &OCRStatus::isStalledChanged, receiver, [changed] { changed(); });
        QObject::connect(&OCRStatus::shared(), &OCRStatus::backfillRemainingChanged, receiver, [changed] { changed(); });
    };
    services.transcriptionModelWait = [] { return TranscriptionQueue::shared().modelWaitReason(); };
    services.observeTranscription = [](QObject *receiver, std::function<void()> changed) {
        QObject::connect(&TranscriptionQueue::shared(), &TranscriptionQueue::waitingForModelChanged, receiver,
                         [changed] { changed(); });
    };
    services.showSearchWindow = [] { SearchWindowController::shared().showSearchWindow(); };
    services.showSettings = [] { SettingsWindowController::shared().showSettings(SettingsTab::general); };
    services.showSuperUser = [] { SuperUserWindowController::shared().showWindow(); };
    services.showOnboarding = [] { OnboardingWindowController::shared().showOnboarding(); };
    services.starCurrentMoment = [] { StarredMomentManager::starCurrentMoment(); };
    services.quit = [] { AppDelegate::quit(); };
    // The update check's answer: titled with the application's name, above
    // Lumora's windows, and not modal, so the tray icon and the other windows
    // keep working while it shows. It goes when dismissed, or with the
    // popover's content it belongs to.
    services.showAlert = [](QWidget *owner, const QString &message, const QString &informativeText) {
        static QPointer<QMessageBox> shown;
        if (shown)
            shown->close();
        auto *alert = new QMessageBox(QMessageBox::Information, QStringLiteral("Lumora"), message, QMessageBox::Ok, owner);
        alert->setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint);
        alert->setWindowModality(Qt::NonModal);
        alert->setAttribute(Qt::WA_DeleteOnClose);
        alert->setTextFormat(Qt::PlainText);
        alert->setInformativeText(informativeText);
        shown = alert;
        alert->show();
        alert->raise();
        alert->activateWindow();
    };
    return services;
}

MenuBarView::MenuBarView(AppState &state, QWidget *parent) : MenuBarView(standardServices(state), parent)
{
}

MenuBarView::MenuBarView(Services services, QWidget *parent) : QWidget(parent), m_services(std::move(services))
{
    setObjectName(QStringLiteral("menuBarView"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(12, 12, 12, 12);
    auto *screens = new QWidget(this);
    screens->setFixedWidth(260);
    m_screens = new QStackedLayout(screens);
    m_normalContent = buildNormalContent();
    m_forceUpdateView = new ForceUpdateView(*m_services.appConfig, m_services.quit, screens);
    m_suspendedView = new SuspendedView(m_services.quit, screens);
    m_screens->addWidget(m_normalContent);
    m_screens->addWidget(m_forceUpdateView);
    m_screens->addWidget(m_suspendedView);
    outer->addWidget(screens);
    outer->setSizeConstraint(QLayout::SetFixedSize);

    m_recorderTicker.setInterval(1000);
    connect(&m_recorderTicker, &QTimer::timeout, this, [this] { refreshMeeting(); });
    observe();
    refresh();
}

QAbstractButton *MenuBarView::addRow(QLayout *layout, const char *objectName, const std::function<void()> &action)
{
    auto *row = new RowButton(m_normalContent);
    row->setObjectName(QString::fromLatin1(objectName));
    connect(row, &QAbstractButton::clicked, this, [action] {
        if (action)
            action();
    });
    layout->addWidget(row);
    return row;
}

QWidget *MenuBarView::buildNormalContent()
{
    m_normalContent = new QWidget(this);
    m_normalContent->setObjectName(QStringLiteral("normalContent"));
    auto *stack = new QVBoxLayout(m_normalContent);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(12);

    // Header: the logo and the capture state dot; a click opens the search window.
    auto *header = addRow(stack, "headerRow", m_services.showSearchWindow);
    {
        auto *layout = rowLayout(header, 0);
        layout->setContentsMargins(0, 0, 0, 4);
        auto *logo = passClicks(new QLabel(header));
        logo->setPixmap(QPixmap::fromImage(AppDelegate::menuBarIcon()).scaled(24, 24, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        layout->addWidget(logo);
        layout->addWidget(passClicks(label(QStringLiteral("Lumora"), TextStyle::headline, header)));
        layout->addStretch(1);
        m_headerDot = passClicks(dot(gray(), header));
        m_headerDot->setObjectName(QStringLiteral("headerDot"));
        layout->addWidget(m_headerDot);
    }

    // The banner that offers an available update.
    m_banner = new UpdateBanner(*m_services.appConfig, m_normalContent);
    stack->addWidget(m_banner);
    stack->addWidget(divider(m_normalContent));

    // Opens the search window.
    auto *search = addRow(stack, "searchRow", m_services.showSearchWindow);
    {
        auto *layout = rowLayout(search);
        layout->addWidget(passClicks(symbol("magnifyingglass", palette().color(QPalette::WindowText), search)));
        layout->addWidget(passClicks(label(QStringLiteral("Search..."), TextStyle::body, search)));
        layout->addStretch(1);
        layout->addWidget(passClicks(label(QStringLiteral("Ctrl+F"), TextStyle::caption, search, secondary())));
    }
    stack->addWidget(divider(m_normalContent));

    // Screen capture and audio recording switches. They write the central state;
    // refresh() moves them to its value.
    auto addSwitch = [this, stack](const char *objectName, const char *image, const QString &text) {
        auto *row = new QWidget(m_normalContent);
        auto *layout = rowLayout(row, 0);
        layout->addWidget(symbol(image, palette().color(QPalette::WindowText), row));
        layout->addWidget(label(text, TextStyle::body, row));
        layout->addStretch(1);
        stack->addWidget(row);
        auto *toggle = new ToggleSwitch(blue(), row);
        toggle->setObjectName(QString::fromLatin1(objectName));
        toggle->setAccessibleName(text);
        return std::make_pair(layout, toggle);
    };
    auto [captureLayout, captureSwitch] = addSwitch("captureSwitch", "camera.fill", QStringLiteral("Screen Capture"));
    m_captureSwitch = captureSwitch;
    captureLayout->addWidget(m_captureSwitch);
    auto [audioLayout, audioSwitch] = addSwitch("audioSwitch", "mic.fill", QStringLiteral("Audio Recording"));
    m_audioSwitch = audioSwitch;
    m_audioDuration = label(QString(), TextStyle::caption, m_normalContent, red());
    m_audioDuration->setObjectName(QStringLiteral("audioDuration"));
    m_audioDuration->setFont(monospacedDigits(m_audioDuration->font()));
    audioLayout->addWidget(m_audioDuration);
    audioLayout->addWidget(m_audioSwitch);
    // A switch that could not turn on says why where it was pressed.
    m_audioRefusalNote = label(QString(), TextStyle::caption, m_normalContent, orange());
    m_audioRefusalNote->setObjectName(QStringLiteral("audioRefusalNote"));
    m_audioRefusalNote->setWordWrap(true);
    stack->addWidget(m_audioRefusalNote);
    connect(m_captureSwitch, &QAbstractButton::clicked, this, [this](bool on) {
        m_services.appState->setIsCapturing(on);
        refresh();
    });
    connect(m_audioSwitch, &QAbstractButton::clicked, this, [this](bool on) {
        m_services.appState->setIsAudioRecording(on);
        refresh();
    });

    // Text-recognition note: a stall, else the backfill's progress.
    m_stalledNote = tintedBox("stalledNote", orange(), 0.12, m_normalContent);
    {
        auto *lines = new QVBoxLayout(m_stalledNote);
        lines->setContentsMargins(8, 4, 8, 4);
        lines->setSpacing(4);
        auto *first = new QHBoxLayout;
        first->setSpacing(4);
        first->addWidget(symbol("exclamationmark.triangle.fill", orange(), m_stalledNote, 12));
        auto *title = label(QStringLiteral("New screenshots aren't being indexed"), TextStyle::caption, m_stalledNote);
        QFont semibold = title->font();
        semibold.setWeight(QFont::DemiBold);
        title->setFont(semibold);
        // In a font wider than the system's the title takes a second line rather than being cut.
        title->setWordWrap(true);
        first->addWidget(title, 1);
        lines->addLayout(first);
        auto *explanation = label(
            QStringLiteral("Capture is still running, but text recognition keeps failing, so recent screenshots won't show up "
                           "in search yet. Lumora keeps retrying and indexes them once it recovers. If this doesn't clear "
                           "up, quit and reopen Lumora."),
            TextStyle::caption2, m_stalledNote, secondary());
        explanation->setWordWrap(true);
        lines->addWidget(explanation);
    }
    stack->addWidget(m_stalledNote);
    m_backfillNote = tintedBox("backfillNote", secondary(), 0.1, m_normalContent);
    {
        auto *line = new QHBoxLayout(m_backfillNote);
        line->setContentsMargins(8, 4, 8, 4);
        line->setSpacing(6);
        line->addWidget(new BusyIndicator(10, m_backfillNote));
        line->addWidget(label(QStringLiteral("Indexing older screenshots"), TextStyle::caption, m_backfillNote));
        line->addStretch(1);
        m_backfillCount = label(QString(), TextStyle::caption, m_backfillNote, secondary());
        m_backfillCount->setObjectName(QStringLiteral("backfillCount"));
        m_backfillCount->setFont(monospacedDigits(m_backfillCount->font()));
        line->addWidget(m_backfillCount);
    }
    stack->addWidget(m_backfillNote);
    // Transcription held back for its speech model: what to do when none is
    // installed, else why the installed one cannot be used now.
    m_transcriptionNote = tintedBox("transcriptionNote", orange(), 0.12, m_normalContent);
    {
        auto *lines = new QVBoxLayout(m_transcriptionNote);
        lines->setContentsMargins(8, 4, 8, 4);
        lines->setSpacing(4);
        m_transcriptionTitle = label(QString(), TextStyle::caption, m_transcriptionNote);
        m_transcriptionTitle->setObjectName("transcriptionNoteTitle");
        m_transcriptionTitle->setWordWrap(true);
        lines->addWidget(m_transcriptionTitle);
        m_transcriptionDetail = label(QString(), TextStyle::caption2, m_transcriptionNote, secondary());
        m_transcriptionDetail->setObjectName("transcriptionNoteDetail");
        m_transcriptionDetail->setWordWrap(true);
        lines->addWidget(m_transcriptionDetail);
    }
    m_transcriptionTicker.setInterval(1000);
    connect(&m_transcriptionTicker, &QTimer::timeout, this, [this] { refreshTranscriptionNote(); });
    stack->addWidget(m_transcriptionNote);

    // The meeting being recorded, its length and a way to stop recording it.
    m_meetingBox = tintedBox("meetingBox", red(), 0.1, m_normalContent);
    {
        auto *lines = new QVBoxLayout(m_meetingBox);
        lines->setContentsMargins(8, 4, 8, 4);
        lines->setSpacing(6);
        auto *first = new QHBoxLayout;
        first->addWidget(symbol("video.fill", red(), m_meetingBox, 12));
        m_meetingName = label(QString(), TextStyle::caption, m_meetingBox);
        m_meetingName->setObjectName(QStringLiteral("meetingName"));
        first->addWidget(m_meetingName);
        first->addStretch(1);
        m_meetingDuration = label(QString(), TextStyle::caption, m_meetingBox, red());
        m_meetingDuration->setObjectName(QStringLiteral("meetingDuration"));
        m_meetingDuration->setFont(monospacedDigits(m_meetingDuration->font()));
        first->addWidget(m_meetingDuration);
        lines->addLayout(first);
        // While a track's audio is lost and being reconnected.
        m_audioLostNote = label(QString(), TextStyle::caption, m_meetingBox, orange());
        m_audioLostNote->setObjectName(QStringLiteral("audioLostNote"));
        m_audioLostNote->setWordWrap(true);
        lines->addWidget(m_audioLostNote);
        auto *stop = new RowButton(m_meetingBox);
        stop->setObjectName(QStringLiteral("stopMeetingButton"));
        auto *stopLayout = rowLayout(stop, 0);
        stopLayout->setSpacing(4);
        stopLayout->addStretch(1);
        stopLayout->addWidget(passClicks(symbol("stop.circle", red(), stop, 12)));
        stopLayout->addWidget(passClicks(label(QStringLiteral("Stop — don't record this meeting"), TextStyle::caption, stop, red())));
        stopLayout->addStretch(1);
        connect(stop, &QAbstractButton::clicked, this, [this] { m_services.appState->setIsAudioRecording(false); });
        lines->addWidget(stop);
    }
    stack->addWidget(m_meetingBox);
    m_sealWaitNote = label(QStringLiteral("A recording is waiting to be encrypted: the disk is full — retrying…"),
                           TextStyle::caption, m_normalContent, orange());
    m_sealWaitNote->setObjectName(QStringLiteral("sealWaitNote"));
    m_sealWaitNote->setWordWrap(true);
    stack->addWidget(m_sealWaitNote);

    // Stars the current moment.
    auto *star = addRow(stack, "starRow", [this] { starMoment(); });
    {
        auto *layout = rowLayout(star, 0);
        m_starImage = passClicks(symbol("star", yellow(), star));
        m_starFilledImage = passClicks(symbol("star.fill", yellow(), star));
        layout->addWidget(m_starImage);
        layout->addWidget(m_starFilledImage);
        m_starText = passClicks(label(QString(), TextStyle::body, star));
        m_starText->setObjectName(QStringLiteral("starText"));
        layout->addWidget(m_starText);
        layout->addStretch(1);
        layout->addWidget(passClicks(label(QStringLiteral("Ctrl+Alt+S"), TextStyle::caption, star, secondary())));
    }
    stack->addWidget(divider(m_normalContent));

    // Capture status and the time of the last capture.
    {
        auto *row = new QWidget(m_normalContent);
        auto *layout = rowLayout(row, 0);
        m_statusDot = dot(gray(), row);
        m_statusDot->setObjectName(QStringLiteral("statusDot"));
        layout->addWidget(m_statusDot);
        m_statusText = label(QString(), TextStyle::caption, row, secondary());
        m_statusText->setObjectName(QStringLiteral("statusText"));
        // "Paused while a Lumora window is in front" takes a second line.
        m_statusText->setWordWrap(true);
        layout->addWidget(m_statusText, 1);
        m_lastCaptureTime = label(QString(), TextStyle::caption, row, secondary());
        m_lastCaptureTime->setObjectName(QStringLiteral("lastCaptureTime"));
        layout->addWidget(m_lastCaptureTime);
        stack->addWidget(row);
    }
    stack->addWidget(divider(m_normalContent));

    // The settings and permissions windows.
    auto *settings = addRow(stack, "settingsRow", m_services.showSettings);
    {
        auto *layout = rowLayout(settings);
        layout->addWidget(passClicks(symbol("gearshape", palette().color(QPalette::WindowText), settings)));
        layout->addWidget(passClicks(label(QStringLiteral("Settings..."), TextStyle::body, settings)));
        layout->addStretch(1);
    }
    auto *permissions = addRow(stack, "permissionsRow", m_services.showOnboarding);
    {
        auto *layout = rowLayout(permissions);
        layout->addWidget(passClicks(symbol("checkmark.shield", palette().color(QPalette::WindowText), permissions)));
        layout->addWidget(passClicks(label(QStringLiteral("Permissions..."), TextStyle::body, permissions)));
        layout->addStretch(1);
    }
    stack->addWidget(divider(m_normalContent));

    // Version, update check and the super-user window.
    {
        auto *row = new QWidget(m_normalContent);
        auto *layout = rowLayout(row, 2);
        m_version = label(QString(), TextStyle::caption, row, secondary());
        m_version->setObjectName(QStringLiteral("versionText"));
        layout->addWidget(m_version);
        layout->addStretch(1);
        stack->addWidget(row);
    }
    m_checkRow = addRow(stack, "checkForUpdatesRow", [this] { checkForUpdates(); });
    {
        auto *layout = rowLayout(m_checkRow);
        layout->addWidget(passClicks(label(QStringLiteral("Check for Updates..."), TextStyle::body, m_checkRow)));
        layout->addStretch(1);
        m_checkProgress = passClicks(new BusyIndicator(14, m_checkRow));
        layout->addWidget(m_checkProgress);
    }
    auto *superUser = addRow(stack, "superUserRow", m_services.showSuperUser);
    {
        auto *layout = rowLayout(superUser);
        layout->addWidget(passClicks(symbol("bolt.fill", purple(), superUser)));
        layout->addWidget(passClicks(label(QStringLiteral("Super User"), TextStyle::body, superUser)));
        layout->addStretch(1);
    }
    stack->addWidget(divider(m_normalContent));

    // Quits the application.
    auto *quit = addRow(stack, "quitRow", m_services.quit);
    {
        auto *layout = rowLayout(quit);
        layout->addWidget(passClicks(label(QStringLiteral("Quit"), TextStyle::body, quit)));
        layout->addStretch(1);
    }
    return m_normalContent;
}

void MenuBarView::observe()
{
    AppState *state = m_services.appState;
    connect(state, &AppState::isCapturingChanged, this, [this] { refresh(); });
    connect(state, &AppState::isAudioRecordingChanged, this, [this] { refresh(); });
    connect(state, &AppState::lastCaptureTimeChanged, this, [this] { refresh(); });
    connect(state, &AppState::audioRecordingDurationChanged, this, [this] { refresh(); });
    connect(state, &AppState::audioRecordingRefusalChanged, this, [this] {
        refresh();
        fitWindow();
    });
    connect(state, &AppState::capturePausedForOwnWindowChanged, this, [this] { refresh(); });

    AppConfigManager *config = m_services.appConfig;
    connect(config, &AppConfigManager::statusChanged, this, [this] { refresh(); });
    connect(config, &AppConfigManager::updateDismissedChanged, this, [this] { refresh(); });
    connect(config, &AppConfigManager::isCheckingChanged, this, [this] { refresh(); });

    if (m_services.recorder) {
        QPointer<MenuBarView> self(this);
        m_services.recorder->observeIsRecording([self](bool) {
            if (self)
                self->refreshMeeting();
        });
        m_services.recorder->observeAudioLoss([self] {
            if (self)
                self->refreshMeeting();
        });
    }
    if (m_services.observeOCRStatus)
        m_services.observeOCRStatus(this, [this] { refreshOCRNote(); });
    if (m_services.observeTranscription)
        m_services.observeTranscription(this, [this] { refreshTranscriptionNote(); });
}

void MenuBarView::refresh()
{
    const AppState &state = *m_services.appState;
    const AppConfigManager &config = *m_services.appConfig;
    const AppUpdateStatus &status = config.status();

    switch (status.kind) {
    case AppUpdateStatus::Case::forceUpdate:
        m_forceUpdateView->setContent(QString::fromStdString(status.version), QString::fromStdString(status.message));
        m_screens->setCurrentWidget(m_forceUpdateView);
        break;
    case AppUpdateStatus::Case::suspended:
        m_suspendedView->setMessage(QString::fromStdString(status.message));
        m_screens->setCurrentWidget(m_suspendedView);
        break;
    default:
        m_screens->setCurrentWidget(m_normalContent);
        break;
    }

    const bool showBanner = status.kind == AppUpdateStatus::Case::updateAvailable && !config.updateDismissed();
    m_banner->setVisible(showBanner);
    if (showBanner)
        m_banner->setVersion(QString::fromStdString(status.version));

    const bool capturing = state.isCapturing();
    setDotColor(m_headerDot, capturing ? red() : gray());
    m_captureSwitch->setChecked(capturing);
    m_audioSwitch->setChecked(state.isAudioRecording());
    const bool showAudioDuration = state.isAudioRecording() && state.audioRecordingDuration() > 0;
    m_audioDuration->setVisible(showAudioDuration);
    if (showAudioDuration)
        m_audioDuration->setText(Formatting::formatDuration(state.audioRecordingDuration()));

    const auto &refusal = state.audioRecordingRefusal();
    m_audioRefusalNote->setVisible(refusal && !state.isAudioRecording());
    if (refusal)
        m_audioRefusalNote->setText(refusal->soundServer
                                        ? PermissionHints::microphone(*refusal->soundServer)
                                        : QStringLiteral("Audio recording could not start: ") +
                                              QString::fromStdString(refusal->error));

    m_starImage->setVisible(!m_justStarred);
    m_starFilledImage->setVisible(m_justStarred);
    m_starText->setText(m_justStarred ? QStringLiteral("Starred!") : QStringLiteral("Star this Moment"));

    // Without its store nothing is captured: the row says so instead of "Paused".
    if (!state.isStorageAvailable()) {
        setDotColor(m_statusDot, red());
        m_statusText->setText(QStringLiteral("Storage unavailable"));
        m_statusText->setToolTip(QStringLiteral("Lumora couldn't open its encrypted storage, so nothing is captured."));
    } else {
        setDotColor(m_statusDot, capturing ? green() : gray());
        const bool ownWindow = capturing && state.isCapturePausedForOwnWindow();
        m_statusText->setText(ownWindow   ? QStringLiteral("Paused while a Lumora window is in front")
                              : capturing ? QStringLiteral("Capturing")
                                          : QStringLiteral("Paused"));
        m_statusText->setToolTip(QString());
    }
    const auto lastCapture = state.lastCaptureTime();
    m_lastCaptureTime->setVisible(lastCapture.has_value());
    if (lastCapture)
        m_lastCaptureTime->setText(Formatting::formatTimeOfDay(*lastCapture));

    m_version->setText(QStringLiteral("Version ") + QString::fromStdString(config.currentVersion()));
    m_checkRow->setEnabled(!config.isChecking());
    m_checkProgress->setVisible(config.isChecking());

    refreshMeeting();
    refreshOCRNote();
    refreshTranscriptionNote();
}

void MenuBarView::refreshMeeting()
{
    const MeetingAudioCaptureManager *recorder = m_services.recorder;
    const bool recording = recorder && recorder->isRecording();
    if (recording != m_recorderTicker.isActive())
        recording ? m_recorderTicker.start() : m_recorderTicker.stop();
    m_meetingBox->setVisible(recording);
    if (recording) {
        m_meetingName->setText(QString::fromStdString(recorder->currentMeetingApp().value_or("Meeting")));
        m_meetingDuration->setText(Formatting::formatDuration(recorder->recordingDuration()));
    }
    const bool micLost = recording && recorder->isMicrophoneLost();
    const bool systemLost = recording && recorder->isSystemAudioLost();
    // Audio that cannot be saved is lost whatever the devices do: said first.
    const bool writingFailed = recording && recorder->isWritingFailed();
    m_audioLostNote->setVisible(micLost || systemLost || writingFailed);
    m_audioLostNote->setText(writingFailed         ? QStringLiteral("Audio not saved: cannot write to disk — retrying…")
                             : micLost && systemLost ? QStringLiteral("Audio lost — reconnecting…")
                             : micLost               ? QStringLiteral("Microphone lost — reconnecting…")
                                                     : QStringLiteral("System audio lost — reconnecting…"));
    // A stopped recording whose sealing waits for space, whether or not another runs.
    m_sealWaitNote->setVisible(recorder && recorder->isWaitingToSeal());
    fitWindow();
}

void MenuBarView::refreshOCRNote()
{
    const bool stalled = m_services.isOCRStalled && m_services.isOCRStalled();
    const int remaining = m_services.ocrBackfillRemaining ? m_services.ocrBackfillRemaining() : 0;
    m_stalledNote->setVisible(stalled);
    m_backfillNote->setVisible(!stalled && remaining >= 1);
    m_backfillCount->setText(Formatting::formatCount(remaining) + QStringLiteral(" left"));
    fitWindow();
}

void MenuBarView::refreshTranscriptionNote()
{
    const std::optional<TranscriptionQueue::ModelWaitReason> wait =
        m_services.transcriptionModelWait ? m_services.transcriptionModelWait() : std::nullopt;
    const bool wasShown = !m_transcriptionNote->isHidden();
    m_transcriptionNote->setVisible(wait.has_value());
    if (!wait) {
        m_transcriptionTicker.stop();
        if (wasShown)
            fitWindow();
        return;
    }
    const ModelWaitText said = ModelWaitText::of(*wait);
    if (wait->kind == TranscriptionQueue::ModelWaitReason::Kind::notInstalled) {
        m_transcriptionTitle->setText(QStringLiteral("Transcription is waiting for a speech model"));
        m_transcriptionDetail->setText(
            QStringLiteral("Convert a checkpoint with %1; Settings › Audio shows the command for each model.")
                .arg(AudioModelRow::converterScript()));
    } else {
        m_transcriptionTitle->setText(QStringLiteral("Transcription is waiting for the speech model"));
        m_transcriptionDetail->setText(said.detail);
    }
    if (said.countsDown && !m_transcriptionTicker.isActive())
        m_transcriptionTicker.start();
    else if (!said.countsDown)
        m_transcriptionTicker.stop();
    fitWindow();
}

void MenuBarView::fitWindow()
{
    // The popover window follows its content's height as rows come and go.
    QWidget *popover = window();
    if (popover == this || !popover->layout())
        return;
    popover->setMinimumSize(0, 0);
    popover->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    popover->layout()->setSizeConstraint(QLayout::SetFixedSize);
    popover->layout()->activate();
}

void MenuBarView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    fitWindow();
}

void MenuBarView::starMoment()
{
    if (m_services.starCurrentMoment)
        m_services.starCurrentMoment();
    m_justStarred = true;
    refresh();
    // Every press schedules its own reset; none cancels an earlier one.
    QTimer::singleShot(m_services.starredFor, this, [this] {
        m_justStarred = false;
        refresh();
    });
}

void MenuBarView::checkForUpdates()
{
    AppConfigManager *config = m_services.appConfig;
    QPointer<MenuBarView> self(this);
    config->checkForUpdates([self, config] {
        if (!self)
            return;
        const AppUpdateStatus &status = config->status();
        if (status.kind == AppUpdateStatus::Case::updateAvailable) {
            config->setUpdateDismissed(false);
        } else if (status.kind == AppUpdateStatus::Case::upToDate && self->m_services.showAlert) {
            // A check without an answer says so instead of claiming the version is the latest.
            if (config->lastCheckAnswered()) {
                self->m_services.showAlert(self, QStringLiteral("You're up to date!"),
                                           QStringLiteral("Lumora ") + QString::fromStdString(config->currentVersion()) +
                                               QStringLiteral(" is the latest version."));
            } else {
                self->m_services.showAlert(self, QStringLiteral("Couldn't check for updates"),
                                           QStringLiteral("Lumora couldn't reach the update service. Please try again later."));
            }
        }
    });
}
