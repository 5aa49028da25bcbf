#include "App/AppDelegate.h"

#include "App/AppState.h"
#include "App/LumoraWindows.h"
#include "App/TerminationSignals.h"
#include "Capture/MeetingAudioCaptureManager.h"
#include "Platform/Core/CaughtTask.h"
#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/Console.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Core/Paths.h"
#include "Platform/Core/UserDefaults.h"
#include "Security/AppPaths.h"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
constexpr int popoverWidth = 280;
constexpr int popoverHeight = 200;
constexpr int iconSize = 22;
// How often the delegate looks whether a system tray has come or gone.
constexpr int trayWatchMilliseconds = 1000;

// The launch's steps are said only when LUMORA_LAUNCH_STEPS is set (to
// anything but empty): a start that goes well asks nothing of the user, and
// the steps are for finding where a start hangs, and for tests that follow it.
void logStep(int number, const char *what)
{
    static const bool wanted = [] {
        const char *value = std::getenv("LUMORA_LAUNCH_STEPS");
        return value && *value;
    }();
    if (wanted)
        Console::log("Launch", "step " + std::to_string(number) + ": " + what);
}

bool environmentNamesDataRoot()
{
    const char *value = std::getenv("LUMORA_DATA_DIR");
    return value && *value;
}
} // namespace

AppDelegate::AppDelegate(LaunchServices services, QObject *parent) : QObject(parent), m_services(std::move(services))
{
    if (QCoreApplication *application = QCoreApplication::instance())
        connect(application, &QCoreApplication::aboutToQuit, this, &AppDelegate::applicationWillTerminate);
}

AppDelegate::~AppDelegate()
{
    // The conversion is never cut short: quitting waits for it.
    if (m_conversion.joinable())
        m_conversion.join();
}

void AppDelegate::applicationWillTerminate()
{
    if (m_terminated)
        return;
    m_terminated = true;
    Console::log("Lifecycle", "shutting down");
    const auto deadline =
        TerminationSignals::takeSignalTime().value_or(std::chrono::steady_clock::now()) + shutdownTime;
    const auto waitFor = [this, deadline](const LaunchServices::ShutdownStep &step) {
        if (step && !step(deadline))
            m_leftWorkRunning = true;
    };
    // Every part that may take long is asked first, so that the waits below
    // overlap rather than add up: the recording stops and its sealing begins,
    // the chunk pass, the backfill, the transcription, the speech engine and
    // the diarizer stop.
    if (m_services.askToStop)
        m_services.askToStop();
    // Producers first, then what works on their behalf, the store last.
    // Capture: the timer stops and no tick starts; the frame being saved is stored.
    waitFor(m_services.stopCapture);
    // The search window's queries: none starts any more; the one under way ends.
    waitFor(m_services.stopSearches);
    // The video-chunk pass drops the chunk it is writing; the recognition
    // backfill stops at its next frame.
    waitFor(m_services.stopChunkScheduler);
    waitFor(m_services.stopOCRBackfill);
    waitFor(m_services.stopTranscriptionQueue);
    // Nothing asks for recognition any more: the worker processes end, and a
    // recognition still under way comes back empty, its frame left pending.
    waitFor(m_services.stopOCRHelpers);
    // The sealing has run beside the other stops; what the deadline does not
    // cover is left, plain and whole, to the next launch's repair.
    waitFor(m_services.finishRecordings);
    // A deletion of recorded data waits for the sealing before it starts.
    waitFor(m_services.stopStorageMaintenance);
    // The capture path goes once the recognitions it started have come back.
    waitFor(m_services.releaseCapture);
    // The conversion of a plain installation is never cut short.
    if (m_conversion.joinable())
        m_conversion.join();
    // The process ends without its destructors (see the entry): the settings
    // are written out now.
    if (m_services.defaults)
        m_services.defaults->sync();
    // The store closes now, unless work left running may still use it: what it
    // committed is in its log either way, and the next start reads it from there.
    // Pending frames and a sealing the deadline cut short stay as they are;
    // the next start takes them up.
    if (!m_leftWorkRunning && m_services.closeStore)
        m_services.closeStore();
    Console::log("Lifecycle", m_leftWorkRunning ? "shutdown complete; work left ends with the process or waits for "
                                                  "the next start"
                                                : "shutdown complete");
}

void AppDelegate::quit()
{
    // Not QCoreApplication::quit(): that first asks every window to close and
    // gives up when one refuses (the search window only hides itself).
    QCoreApplication::exit(0);
}

void AppDelegate::applicationDidFinishLaunching()
{
    // Files last written before this moment belong to earlier processes.
    const auto launchedAt = std::chrono::system_clock::now();
    // A logout's SIGTERM (or a SIGINT) quits like the Quit button does.
    m_terminationSignals = std::make_unique<TerminationSignals>();
    // Lumora's windows are followed from before the first one shows, so that
    // the capture knows a closed one that the desktop may still name.
    LumoraWindows::shared();

    logStep(1, "former data folder");
    if (!migrateFromTesseraToLumora()) {
        // Nothing was started, so there is nothing to shut down.
        m_terminated = true;
        QCoreApplication::exit(1);
        return;
    }
    if (m_services.claimDataRoot && !m_services.claimDataRoot()) {
        // Another copy runs on this data root: nothing was started, so there is
        // nothing to shut down.
        m_terminated = true;
        QCoreApplication::exit(0);
        return;
    }

    logStep(2, "model hub folder");
    configureHubCachePath();

    // The database step of the conversion finishes before anything opens the
    // store; the sealing of the media files then runs beside the application.
    logStep(3, "conversion of a plain installation");
    if (m_services.migrateDatabaseFirst)
        m_services.migrateDatabaseFirst();
    // After it, off the main thread, the leftovers of earlier processes go.
    if (m_services.migrateIfNeeded || m_services.sweepLeftovers) {
        m_conversion = std::thread([migrate = m_services.migrateIfNeeded, sweep = m_services.sweepLeftovers,
                                    launchedAt] {
            // Each ends alone when it fails: a conversion that could not finish
            // leaves the sweep to run, and neither ends Lumora.
            if (migrate)
                runCaught("DataMigration", migrate);
            if (sweep)
                runCaught("LeftoverSweep", [&] { sweep(launchedAt); });
        });
    }

    logStep(4, "text-recognition workers");
    const QString executable = QCoreApplication::applicationFilePath();
    if (!executable.isEmpty() && m_services.configureOCRHelpers)
        m_services.configureOCRHelpers(executable.toStdString());

    logStep(5, "text-recognition backfill");
    if (m_services.startOCRBackfill)
        m_services.startOCRBackfill();

    logStep(6, "accessory application");
    // No main window: closing any window never ends the application.
    if (auto *application = qobject_cast<QApplication *>(QCoreApplication::instance()))
        application->setQuitOnLastWindowClosed(false);

    logStep(7, "status item");
    setupMenuBar();

    logStep(8, "status icon subscription");
    setupStateObservers();

    logStep(9, "first-run window");
    if (!m_services.defaults->boolValue("hasCompletedOnboarding", false) && m_services.showOnboarding)
        m_services.showOnboarding();

    logStep(10, "video-chunk scheduler");
    if (m_services.startChunkScheduler)
        m_services.startChunkScheduler();

    logStep(11, "star hot key");
    if (m_services.registerStarHotKey)
        m_services.registerStarHotKey();

    logStep(12, "remote configuration");
    if (m_services.checkRemoteConfigOnLaunch) {
        QTimer::singleShot(0, this, [this] { m_services.checkRemoteConfigOnLaunch(); });
    }
}

bool AppDelegate::migrateFromTesseraToLumora()
{
    if (environmentNamesDataRoot())
        return true;
    const std::filesystem::path current = AppPaths::resolveDataRoot();
    const std::filesystem::path former = current.parent_path() / "com.tessera.Tessera";
    try {
        if (!FileIO::exists(former)) {
            Console::print("Migration: No old data folder found, skipping migration");
            return true;
        }
    } catch (const FileError &error) {
        // The former folder may hold the user's data. Once this start made the
        // new folder, it would never move there: this start ends instead, and
        // the next one looks again. A new folder already there decides alone.
        bool currentThere = false;
        try {
            currentThere = FileIO::exists(current);
        } catch (const FileError &) {
        }
        if (currentThere) {
            Console::print("Migration: New folder already exists, skipping migration");
            return true;
        }
        Console::print(std::string("Migration: The old data folder could not be looked at (") + error.what() +
                       "); Lumora does not start, so that it can move at the next start");
        return false;
    }
    try {
        // Never over a folder that has appeared meanwhile.
        if (!FileIO::renameIfAbsent(former, current)) {
            Console::print("Migration: New folder already exists, skipping migration");
            return true;
        }
    } catch (const FileError &error) {
        Console::print(std::string("Migration: Failed to migrate data - ") + error.what());
        if (!isOfTheMoment(error.failureCause()))
            return true;
        Console::print("Migration: Lumora does not start, so that the old data folder can move at the next start");
        return false;
    }
    Console::print("Migration: Successfully moved data from com.tessera.Tessera to com.lumora.Lumora");
    return true;
}

void AppDelegate::prepareEnvironment()
{
    ::setenv("HF_HOME", (AppPaths::resolveDataRoot() / "huggingface").c_str(), 1);
}

void AppDelegate::configureHubCachePath()
{
    // Made from the data root's descriptor: a link put in its place is
    // refused, and whatever it leads to is neither made nor changed.
    try {
        ConfinedFolder(AppPaths::dataRoot()).makePrivateFolder("huggingface");
    } catch (const ConfinedFileError &error) {
        Console::print(std::string("Could not create the model hub folder: ") + error.what());
    }
}

QImage AppDelegate::menuBarIcon()
{
    // A ring with a dot: a recording mark that reads at menu-bar size.
    QImage image(iconSize, iconSize, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::black, 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(QRectF(2, 2, iconSize - 4, iconSize - 4));
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    painter.drawEllipse(QRectF(7, 7, iconSize - 14, iconSize - 14));
    return image;
}

QImage AppDelegate::tintedImage(const QImage &image, const QColor &color)
{
    QImage result(image.size(), QImage::Format_ARGB32_Premultiplied);
    result.fill(Qt::transparent);
    QPainter painter(&result);
    painter.drawImage(QPoint(0, 0), image);
    // The colour replaces the colour of the opaque pixels and keeps their transparency.
    painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    painter.fillRect(result.rect(), color);
    return result;
}

AppDelegate::StatusIcon AppDelegate::statusIconFor(bool capturing, bool audioSwitch, bool recorderRecording)
{
    if (recorderRecording)
        return StatusIcon::meetingRecording;
    if (capturing && audioSwitch)
        return StatusIcon::bothRecording;
    if (capturing)
        return StatusIcon::screenRecording;
    if (audioSwitch)
        return StatusIcon::audioRecording;
    return StatusIcon::idle;
}

QIcon AppDelegate::iconFor(StatusIcon icon) const
{
    switch (icon) {
    case StatusIcon::idle:
        return m_idleIcon;
    case StatusIcon::screenRecording:
        return m_screenRecordingIcon;
    case StatusIcon::audioRecording:
        return m_audioRecordingIcon;
    case StatusIcon::bothRecording:
        return m_bothRecordingIcon;
    case StatusIcon::meetingRecording:
        return m_meetingRecordingIcon;
    }
    return m_idleIcon;
}

void AppDelegate::setupMenuBar()
{
    const QImage source = menuBarIcon();
    auto tinted = [&source](const QColor &color) { return QIcon(QPixmap::fromImage(tintedImage(source, color))); };
    m_idleIcon = tinted(QColor::fromRgbF(0.35f, 0.35f, 0.35f, 1.0f));
    m_screenRecordingIcon = QIcon(QPixmap::fromImage(source));
    // A mask icon is drawn in the panel's own colour, like the text beside it.
    m_screenRecordingIcon.setIsMask(true);
    m_audioRecordingIcon = tinted(QColor::fromRgbF(0.50f, 0.40f, 0.60f, 1.0f));
    m_bothRecordingIcon = tinted(QColor::fromRgbF(0.45f, 0.35f, 0.55f, 1.0f));
    m_meetingRecordingIcon = tinted(QColor::fromRgbF(0.50f, 0.55f, 0.85f, 1.0f));

    m_statusItem = new QSystemTrayIcon(m_idleIcon, this);
    m_statusItem->setToolTip(QStringLiteral("Lumora"));
    connect(m_statusItem, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context)
            togglePopover();
    });
    m_statusItem->show();

    // The popover's content builds the central state and a page of widgets,
    // which took longer than the rest of the launch: it is made after the
    // launch handler returns, once the status item is up. The state observers
    // queued after this call find it made.
    QTimer::singleShot(0, this, [this] { setupPopover(); });
}

void AppDelegate::setupPopover()
{
    // A top-level popup is owned by the delegate's lifetime through QPointer and
    // deleted with it: QObject parents cannot be widgets' parents.
    auto *popover = new QWidget(nullptr, Qt::Popup | Qt::FramelessWindowHint);
    popover->setAttribute(Qt::WA_DeleteOnClose, false);
    popover->setFixedSize(popoverWidth, popoverHeight);
    auto *layout = new QVBoxLayout(popover);
    layout->setContentsMargins(0, 0, 0, 0);
    if (m_services.makePopoverContent)
        layout->addWidget(m_services.makePopoverContent(popover));
    // Shown only while the popover is an ordinary window.
    auto *notice = new QLabel(QStringLiteral("No system tray was found, so Lumora shows its menu in this window. "
                                             "It moves to the tray when one appears; closing the window quits Lumora."),
                              popover);
    notice->setObjectName(QStringLiteral("noTrayNotice"));
    notice->setTextFormat(Qt::PlainText);
    notice->setWordWrap(true);
    notice->setFixedWidth(popoverWidth - 24);
    notice->setContentsMargins(12, 12, 0, 0);
    notice->hide();
    layout->insertWidget(0, notice);
    m_noTrayNotice = notice;
    popover->installEventFilter(this);
    connect(this, &QObject::destroyed, popover, &QObject::deleteLater);
    m_popover = popover;

    followSystemTray();
    m_trayWatch = new QTimer(this);
    connect(m_trayWatch, &QTimer::timeout, this, &AppDelegate::followSystemTray);
    m_trayWatch->start(trayWatchMilliseconds);
}

void AppDelegate::followSystemTray()
{
    const bool inWindow = m_services.isSystemTrayAvailable ? !m_services.isSystemTrayAvailable()
                                                           : !QSystemTrayIcon::isSystemTrayAvailable();
    if (inWindow == m_popoverInWindow && (!inWindow || (m_popover && m_popover->isVisible())))
        return;
    if (inWindow && !m_popoverInWindow)
        Console::log("lumora", "there is no system tray on this desktop; Lumora's menu opens in a window until one "
                               "appears.");
    else if (!inWindow)
        Console::log("Lifecycle", "a system tray appeared: the menu is back in it");
    placePopover(inWindow);
}

void AppDelegate::placePopover(bool inWindow)
{
    m_popoverInWindow = inWindow;
    if (!m_popover)
        return;
    m_popover->hide();
    if (m_noTrayNotice)
        m_noTrayNotice->setVisible(inWindow);
    if (!inWindow) {
        m_popover->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
        return;
    }
    m_popover->setWindowFlags(Qt::Window);
    m_popover->setWindowTitle(QStringLiteral("Lumora"));
    if (QLayout *layout = m_popover->layout())
        layout->activate();
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        m_popover->move(screen->availableGeometry().center() - m_popover->rect().center());
    m_popover->show();
    m_popover->raise();
    m_popover->activateWindow();
}

void AppDelegate::setupStateObservers()
{
    // Made after the launch handler returns, so the central state is created then.
    QTimer::singleShot(0, this, [this] {
        if (!m_services.appState)
            return;
        AppState &state = m_services.appState();
        connect(&state, &AppState::isCapturingChanged, this, [this, &state] {
            updateStatusIcon(state.isCapturing(), state.isAudioRecording(), m_recorderRecording);
        });
        connect(&state, &AppState::isAudioRecordingChanged, this, [this, &state] {
            updateStatusIcon(state.isCapturing(), state.isAudioRecording(), m_recorderRecording);
        });
        QPointer<AppDelegate> self(this);
        QPointer<AppState> statePointer(&state);
        if (m_services.recorder) {
            m_services.recorder->observeIsRecording([self, statePointer](bool recording) {
                if (!self || !statePointer)
                    return;
                self->m_recorderRecording = recording;
                self->updateStatusIcon(statePointer->isCapturing(), statePointer->isAudioRecording(), recording);
            });
        }
        updateStatusIcon(state.isCapturing(), state.isAudioRecording(), m_recorderRecording);
    });
}

void AppDelegate::updateStatusIcon(bool capturing, bool audioSwitch, bool recorderRecording)
{
    m_currentIcon = statusIconFor(capturing, audioSwitch, recorderRecording);
    if (m_statusItem)
        m_statusItem->setIcon(iconFor(m_currentIcon));
}

void AppDelegate::togglePopover()
{
    if (!m_statusItem || !m_popover)
        return;
    if (m_popover->isVisible()) {
        closePopover();
        return;
    }
    if (m_popoverClosedAt.isValid() && m_popoverClosedAt.elapsed() < 300)
        return;
    showPopover();
}

void AppDelegate::showPopover()
{
    if (m_popoverInWindow && m_popover) {
        m_popover->showNormal();
        m_popover->raise();
        m_popover->activateWindow();
        return;
    }
    if (!m_statusItem || !m_popover || m_popover->isVisible())
        return;
    // The popover's size is its content's: lay it out before placing it.
    if (QLayout *layout = m_popover->layout())
        layout->activate();
    const QSize size = m_popover->size().isValid() ? m_popover->size() : QSize(popoverWidth, popoverHeight);
    const QRect anchor = m_statusItem->geometry();
    const QPoint hint = anchor.isValid() ? anchor.center() : QCursor::pos();
    QScreen *screen = QGuiApplication::screenAt(hint);
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect();
    const QPoint position = popoverPosition(anchor.isValid() ? anchor : QRect(hint, QSize(1, 1)), size, area);
    m_popover->move(position);
    m_popover->show();
    m_popover->raise();
    m_popover->activateWindow();
}

QPoint AppDelegate::popoverPosition(const QRect &anchor, QSize size, const QRect &available)
{
    // Centred below the status item, moved in to stay on the screen.
    QPoint position(anchor.center().x() - size.width() / 2, anchor.bottom() + 1);
    if (available.isValid()) {
        position.setX(std::clamp(position.x(), available.left(),
                                 std::max(available.left(), available.right() + 1 - size.width())));
        position.setY(std::clamp(position.y(), available.top(),
                                 std::max(available.top(), available.bottom() + 1 - size.height())));
    }
    return position;
}

void AppDelegate::closePopover()
{
    // Without a tray the window is the only control: it stays.
    if (m_popover && !m_popoverInWindow)
        m_popover->hide();
}

bool AppDelegate::eventFilter(QObject *watched, QEvent *event)
{
    // Closing the window that stands in for the tray ends Lumora, so that
    // nothing goes on capturing without a visible control.
    if (watched == m_popover && event->type() == QEvent::Close && m_popoverInWindow) {
        event->ignore();
        quit();
        return true;
    }
    if (watched == m_popover && event->type() == QEvent::Hide)
        m_popoverClosedAt.start();
    return QObject::eventFilter(watched, event);
}
