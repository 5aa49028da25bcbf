#pragma once

#include <QColor>
#include <QElapsedTimer>
#include <QIcon>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

class AppState;
class TerminationSignals;
class MeetingAudioCaptureManager;
class UserDefaults;

// The application role's owner: the launch sequence that starts every long-lived
// service in a fixed order, the shutdown sequence that ends them in one order when
// the application quits, the status item with its five state icons, and the
// popover the status item opens. One instance for the life of the process.
class AppDelegate : public QObject
{
    Q_OBJECT
public:
    // The services the launch starts, so that tests can watch the order.
    struct LaunchServices
    {
        // Right after the former data folder has moved: takes the data root for
        // this copy. False when another copy runs on it; the launch then stops
        // and the application quits with status 0, having started nothing.
        std::function<bool()> claimDataRoot;
        std::function<void()> migrateDatabaseFirst;
        std::function<void()> migrateIfNeeded; // blocking; run on a thread of its own
        // Removes what earlier processes left in the data root, everything last
        // written before `launchedAt`; blocking, run after the conversion on its thread.
        std::function<void(std::chrono::system_clock::time_point launchedAt)> sweepLeftovers;
        std::function<void(const std::filesystem::path &executable)> configureOCRHelpers;
        std::function<void()> startOCRBackfill;
        std::function<void()> showOnboarding;
        std::function<void()> startChunkScheduler;
        std::function<void()> registerStarHotKey;
        std::function<void()> checkRemoteConfigOnLaunch;
        std::function<AppState &()> appState;
        MeetingAudioCaptureManager *recorder = nullptr;
        UserDefaults *defaults = nullptr;
        // The popover's content, parented to the popover.
        std::function<QWidget *(QWidget *parent)> makePopoverContent;
        // Whether the desktop has a system tray now; QSystemTrayIcon's answer when not given.
        std::function<bool()> isSystemTrayAvailable;

        // The shutdown's steps. The first asks every part that may take long
        // to stop and waits for nothing, so that they all stop side by side.
        // Each later one waits until its part has ended, but never past the
        // shutdown's one deadline, and tells whether it has: false leaves
        // work running that the process then ends without (see leftWorkRunning()).
        using Deadline = std::chrono::steady_clock::time_point;
        using ShutdownStep = std::function<bool(Deadline deadline)>;
        std::function<void()> askToStop;
        ShutdownStep stopCapture;
        ShutdownStep releaseCapture;
        ShutdownStep stopChunkScheduler;
        ShutdownStep stopOCRBackfill;
        ShutdownStep stopOCRHelpers;
        // Cuts a running transcription job short; it runs again at the next start.
        ShutdownStep stopTranscriptionQueue;
        // Seals the tracks of the recording that the quit stopped (and of
        // earlier ones still waiting), and completes their rows. A track left
        // plain for the next start is named in the log and counts as work left.
        ShutdownStep finishRecordings;
        // The queues that read the store on their own threads: the search
        // window's (a search under way ends, none starts) and the storage
        // maintenance's (a deletion asked for finishes).
        ShutdownStep stopSearches;
        ShutdownStep stopStorageMaintenance;
        // Last, once nothing else runs: closes the store.
        std::function<void()> closeStore;
    };

    // How long the shutdown's waits may take in all, counted from the signal
    // (or the Quit button) that asked for it: every step gives way by then.
    // The rest of a quit's 3 seconds is room for ending the process on a busy
    // machine: with a model call or a utility-priority pass still running, the
    // kernel's teardown took up to 0.8 s at a load of 30 on 8 cores.
    static constexpr std::chrono::milliseconds shutdownTime{1500};
    static LaunchServices standardServices();

    enum class StatusIcon { idle, screenRecording, audioRecording, bothRecording, meetingRecording };

    explicit AppDelegate(LaunchServices services, QObject *parent = nullptr);
    ~AppDelegate() override;

    void applicationDidFinishLaunching();
    // The shutdown sequence; runs once, when the event loop quits (the Quit
    // buttons, SIGTERM, SIGINT and SIGHUP alike), or when called.
    void applicationWillTerminate();

    // Whether the shutdown left work running past its deadline (a model call
    // that cannot be cut short) or left a track plain for the next start.
    bool leftWorkRunning() const { return m_leftWorkRunning; }

    // Ends the event loop (a modal alert's included), whatever windows are
    // open and whether or not they agree to close; the shutdown then runs.
    static void quit();

    // Moves "com.tessera.Tessera" beside the data root to the data root's place,
    // unless LUMORA_DATA_DIR names the data root. Runs before the data root is resolved.
    // False when the former folder could not be looked at while no data root
    // is there yet: the launch ends then, so that the move is tried at the
    // next start rather than a new data root made in its place.
    static bool migrateFromTesseraToLumora();
    // Points HF_HOME at the data root's "huggingface" folder, replacing an
    // inherited value. Writes the environment: the program's entry calls it
    // before any thread starts.
    static void prepareEnvironment();
    // Makes the folder HF_HOME names.
    static void configureHubCachePath();

    static QImage menuBarIcon();
    static QImage tintedImage(const QImage &image, const QColor &color);
    static StatusIcon statusIconFor(bool capturing, bool audioSwitch, bool recorderRecording);
    // Where a popover of `size` opens below the status item at `anchor`: inside
    // `available`, the screen's free area.
    static QPoint popoverPosition(const QRect &anchor, QSize size, const QRect &available);

    QSystemTrayIcon *statusItem() const { return m_statusItem; }
    QWidget *popover() const { return m_popover; }
    // Whether the popover's content shows in an ordinary window because there is no system tray.
    bool isPopoverInWindow() const { return m_popoverInWindow; }
    StatusIcon currentStatusIcon() const { return m_currentIcon; }
    QIcon iconFor(StatusIcon icon) const;

    void togglePopover();
    // Opens the popover when it is closed (a later start of the program asks for it).
    void showPopover();
    void closePopover();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void setupMenuBar();
    void setupPopover();
    void setupStateObservers();
    // Without a system tray the popover's content becomes an ordinary window,
    // so that capture and recording never run without a visible control; it
    // goes back into the tray when one appears.
    void followSystemTray();
    void placePopover(bool inWindow);
    void updateStatusIcon(bool capturing, bool audioSwitch, bool recorderRecording);

    LaunchServices m_services;
    QPointer<QSystemTrayIcon> m_statusItem;
    QPointer<QWidget> m_popover;
    QIcon m_idleIcon;
    QIcon m_screenRecordingIcon;
    QIcon m_audioRecordingIcon;
    QIcon m_bothRecordingIcon;
    QIcon m_meetingRecordingIcon;
    StatusIcon m_currentIcon = StatusIcon::idle;
    bool m_recorderRecording = false;
    // When the popover last closed itself on a click outside it: a click on the
    // status item that closed it must not open it again at once.
    QElapsedTimer m_popoverClosedAt;
    bool m_popoverInWindow = false;
    QPointer<QWidget> m_noTrayNotice;
    QTimer *m_trayWatch = nullptr;
    std::thread m_conversion;
    bool m_terminated = false;
    bool m_leftWorkRunning = false;
    std::unique_ptr<TerminationSignals> m_terminationSignals;
};
